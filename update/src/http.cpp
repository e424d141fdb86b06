#include "http.hpp"

#include "error.hpp"

#include <shell/curl.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace update::http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Clock = std::chrono::steady_clock;

Error network_error(std::string text) { return make_error(ErrorKind::Network, std::move(text)); }

// What one transfer learns while it runs.
struct Transfer {
  CURL* easy = nullptr;
  const BodyHandlers* handlers = nullptr;
  const Limits* limits = nullptr;
  shell::curl::Heads heads;
  std::optional<Error> handler_error;
  // Every byte of every answer, heads included, and where the current rate period began.
  std::uint64_t received = 0;
  Clock::time_point period_start = Clock::now();
  std::uint64_t period_received = 0;
  std::optional<std::string> too_slow;
};

// Sees every head line of every answer, redirects and interim answers included, and
// finds the final answer's head: only its body reaches the handlers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.received += n;
  if (shell::curl::read_head_line(t.heads, t.easy, std::string_view(data, n)) != shell::curl::HeadLine::final_head)
    return n;
  if (t.heads.status > 299) return 0;  // a refused answer's body is not read
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.handlers->on_start) {
    if (auto started = t.handlers->on_start(static_cast<std::int64_t>(length)); !started) {
      t.handler_error = started.error();
      return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.received += n;
  if (!t.heads.final_head) return n;  // the body of an answer that is being followed
  if (t.handlers->on_body) {
    if (auto taken = t.handlers->on_body({data, n}); !taken) {
      t.handler_error = taken.error();
      return 0;
    }
  }
  return n;
}

// Called about once a second whatever arrives: a period that brought less than the
// floor rate on average ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.limits->min_rate == 0 || t.limits->rate_period.count() <= 0) return 0;
  const auto now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.period_start);
  if (elapsed < t.limits->rate_period) return 0;
  const std::uint64_t got = t.received - t.period_received;
  if (got * 1000 < t.limits->min_rate * static_cast<std::uint64_t>(elapsed.count())) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(elapsed.count()) / 1000.0);
    t.too_slow = "transfer slower than " + std::to_string(t.limits->min_rate) + " bytes/s on average (" +
                 std::to_string(got) + " bytes in " + seconds + " s)";
    return 1;
  }
  t.period_start = now;
  t.period_received = t.received;
  return 0;
}

struct ParsedUrl {
  UrlHandle handle;
  bool https = false;
};

// The URL as libcurl's parser reads it, without guessing a scheme for a relative one.
std::expected<ParsedUrl, Error> parse_url(const std::string& url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::unexpected(network_error("out of memory"));
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    if (url.find("://") == std::string::npos)
      return std::unexpected(network_error("relative URL without a base: " + excerpt(url)));
    return std::unexpected(
        network_error(std::string("invalid URL (") + curl_url_strerror(rc) + "): " + excerpt(url)));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::unexpected(network_error("invalid URL (no scheme): " + excerpt(url)));
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https")
    return std::unexpected(network_error("unsupported URL scheme \"" + excerpt(s) + "\": " + excerpt(url)));
  return ParsedUrl{std::move(handle), s == "https"};
}

// libcurl takes whole seconds for the stall rule; anything set is at least one.
long whole_seconds(std::chrono::milliseconds ms) {
  return ms.count() <= 0 ? 0 : static_cast<long>((ms.count() + 999) / 1000);
}

// Where a user or the tests point certificate verification at other roots, as curl does.
std::optional<std::string> ca_bundle_from_environment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> get(const std::string& url, const BodyHandlers& handlers, const Limits& limits) {
  shell::curl::init();

  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());

  const shell::curl::Handle easy = shell::curl::new_handle();
  if (!easy) return std::unexpected(network_error("could not create an HTTP client"));
  Transfer t;
  t.easy = easy.get();
  t.handlers = &handlers;
  t.limits = &limits;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto ca_bundle = ca_bundle_from_environment();
  CURL* e = easy.get();
  const CURLcode results[] = {
      curl_easy_setopt(e, CURLOPT_CURLU, parsed->handle.get()),
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer),
      // What starts encrypted stays encrypted: no redirect from https to plain http.
      shell::curl::set_policy(e, {.ca_bundle = ca_bundle ? ca_bundle->c_str() : nullptr,
                                  .redirects_https_only = parsed->https}),
      // Larger pieces than the 16 KiB default: fewer writes and hash calls per package.
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10),
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())),
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.stall.count() > 0 ? 1L : 0L),
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.stall)),
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())),
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t),
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &t),
  };
  for (const CURLcode r : results)
    if (r != CURLE_OK) return std::unexpected(network_error(curl_easy_strerror(r)));

  t.period_start = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  if (t.handler_error) return std::unexpected(*t.handler_error);
  if (t.too_slow) return std::unexpected(network_error(*t.too_slow));
  const auto status_error = [&](long code) {
    return network_error("HTTP status " + std::to_string(code) + " for url (" + excerpt(url) + ")");
  };
  if (t.heads.final_head && (t.heads.status < 200 || t.heads.status > 299))
    return std::unexpected(status_error(t.heads.status));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && parsed->https) {
    // The address was https, so only a redirect can have led elsewhere.
    char* where = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &where);
    return std::unexpected(network_error("a redirect from https to another scheme is refused (" +
                                         excerpt(where ? where : "") + ")"));
  }
  if (rc != CURLE_OK)
    return std::unexpected(network_error(excerpt(*error_buffer ? std::string(error_buffer) : curl_easy_strerror(rc))));
  if (!t.heads.final_head) {
    // A redirect without a target, or an answer with no head line we saw.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    return std::unexpected(status_error(code));
  }
  return {};
}

std::expected<std::string, Error> get_text(const std::string& url, const Limits& limits) {
  std::string body;
  const auto too_large = [&] {
    return network_error("answer larger than " + std::to_string(limits.max_body) + " bytes for url (" +
                         excerpt(url) + ")");
  };
  BodyHandlers handlers;
  handlers.on_start = [&](std::int64_t length) -> std::expected<void, Error> {
    if (limits.max_body > 0 && length > 0 && static_cast<std::uint64_t>(length) > limits.max_body)
      return std::unexpected(too_large());
    if (limits.max_body > 0 && length > 0) body.reserve(static_cast<std::size_t>(length));
    return {};
  };
  handlers.on_body = [&](std::span<const char> bytes) -> std::expected<void, Error> {
    if (limits.max_body > 0 && bytes.size() > limits.max_body - body.size()) return std::unexpected(too_large());
    body.append(bytes.data(), bytes.size());
    return {};
  };
  if (auto got = get(url, handlers, limits); !got) return std::unexpected(got.error());
  return body;
}

}  // namespace update::http
