/*
 * Sets up libcurl easy handles for one GET under a shared policy and sorts the lines libcurl's
 * header callback delivers, so a client can tell the final answer's head from interim heads,
 * followed redirects and trailers. init runs libcurl's global set-up once behind a once_flag, and
 * new_handle calls it before making each handle. read_head_line keeps its progress in a
 * caller-owned Heads record across the lines of one transfer: each status line clears
 * location_seen, and once final_head is set every later line counts as a trailer. header_value is
 * the field parser it uses for Location.
 */
#include <shell/curl.hpp>

#include <mutex>

namespace shell::curl {
namespace {

// Only ASCII A-Z in `text` is lowered, so `prefix` must already be lower case: "Location:" matches
// the prefix "location:", but never the prefix "Location:".
bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void init() {
  static std::once_flag global_init;
  // call_once makes concurrent first callers wait until curl_global_init has returned; its result
  // is not checked.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle new_handle() {
  init();
  return Handle(curl_easy_init(), &curl_easy_cleanup);
}

CURLcode set_policy(CURL* easy, const Policy& policy) {
  // Every option is set before any result is looked at, so one refusal does not stop the later
  // options; a null ca_bundle adds a CURLE_OK entry.
  const CURLcode results[] = {
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, policy.redirects_https_only ? "https" : "http,https"),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      // The clients check the body's length, size or checksum against the bytes as sent.
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr)),
      curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L),
      // A proxy's CONNECT answer is no answer of the host asked.
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      policy.ca_bundle ? curl_easy_setopt(easy, CURLOPT_CAINFO, policy.ca_bundle) : CURLE_OK,
  };
  // Reports the first failure in array order, not the most serious one.
  for (const CURLcode r : results)
    if (r != CURLE_OK) return r;
  return CURLE_OK;
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (!has_prefix_ignoring_case(line, name)) return std::nullopt;
  std::string_view value = line.substr(name.size());
  const std::size_t first = value.find_first_not_of(" \t");
  // A blank value gives an empty view rather than nullopt, which lets callers tell an empty field
  // from another field.
  if (first == std::string_view::npos) return std::string_view();
  value.remove_prefix(first);
  // "Location:  /x \r\n" gives "/x"; for a value of only "\r\n", find_last_not_of is npos, npos +
  // 1 wraps to 0 and the result is empty.
  return value.substr(0, value.find_last_not_of(" \t\r\n") + 1);
}

HeadLine read_head_line(Heads& heads, CURL* easy, std::string_view line) {
  if (heads.final_head) return HeadLine::trailer;
  if (line.starts_with("HTTP/")) {
    // A new answer begins, so a Location from the previous head must not mark this one as a
    // redirect.
    heads.location_seen = false;
    return HeadLine::status_line;
  }
  // Anything but a bare line end is a field; the bare line end closes the head.
  if (line != "\r\n" && line != "\n") {
    // libcurl follows a 3xx whose Location has a value.
    if (const auto location = header_value(line, "location:"); location && !location->empty())
      heads.location_seen = true;
    return HeadLine::field;
  }
  long code = 0;
  // If getinfo fails, code stays 0 and the head is treated as interim.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return HeadLine::interim;
  // A 3xx without a usable Location is not followed, so it falls through and becomes the final
  // answer.
  if (code >= 300 && code <= 399 && heads.location_seen) return HeadLine::redirect;
  heads.final_head = true;
  heads.status = code;
  return HeadLine::final_head;
}

}  // namespace shell::curl
