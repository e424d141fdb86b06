// The project's libcurl set-up for one HTTP GET, shared by its HTTP clients (the
// updater's firmware download and the update framework's feed and package requests),
// and the reading of the answers' heads as libcurl hands them over. Each client adds
// only what it does differently: its callbacks, limits and time-outs.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

namespace shell::curl {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl's global state, set up on the first call; new_handle calls it too.
void init();

// A fresh handle per request, so that nothing (a connection, a proxy choice) carries
// over from an earlier one. Null when libcurl cannot make one.
Handle new_handle();

struct Policy {
  // Trust the certificates in this PEM file in place of the system's (null: the system's).
  const char* ca_bundle = nullptr;
  // Follow redirects only to https (for an address that starts as https).
  bool redirects_https_only = false;
};

// Sets what every GET of the project does: http and https only, certificates and host
// names verified, redirects followed (at most 10), the body as sent (no content coding
// asked for or undone), no signals, and no proxy's CONNECT answer among the heads.
// Proxies come from the environment, libcurl's default. Returns the first option
// libcurl refused, or CURLE_OK.
CURLcode set_policy(CURL* easy, const Policy& policy);

// The value of header line `line` when its name is `name` (lower case, colon included;
// matched ignoring case), without the white space around it.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

// libcurl's header callback sees the head of every answer of a transfer, interim
// answers (1xx) and the redirects it follows included, then the final answer's trailers.
struct Heads {
  bool location_seen = false;  // the head being read names a redirect target
  bool final_head = false;     // the head of the final answer has arrived
  long status = 0;             // the final answer's status, once its head has arrived
};

// What one header line was.
enum class HeadLine {
  status_line,  // a new answer's head begins
  field,        // a header field of the head being read
  interim,      // the end of a 1xx answer's head; the real answer follows
  redirect,     // the end of a 3xx answer's head with a Location: libcurl follows it
  final_head,   // the end of the final answer's head
  trailer,      // a line after the final answer's head
};

HeadLine read_head_line(Heads& heads, CURL* easy, std::string_view line);

}  // namespace shell::curl
