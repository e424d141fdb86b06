// A small HTTP GET client on libcurl: a fresh handle per request, certificates
// verified, proxies from the environment, redirects followed up to a limit.
#pragma once

#include <update/update.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace update::http {

struct BodyHandlers {
  // Once the final answer's head has arrived with a 2xx status; the length is -1 when
  // the server gave none. An error here stops the transfer and is returned as it is.
  std::function<std::expected<void, Error>(std::int64_t content_length)> on_start;
  // Each piece of the body in order; an error stops the transfer and is returned as it is.
  std::function<std::expected<void, Error>(std::span<const char> bytes)> on_body;
};

// GETs `url` (absolute, http or https) and streams the body of a 2xx answer to the
// handlers. Any other status, a failed connection or a body cut short is a Network error.
std::expected<void, Error> get(const std::string& url, const BodyHandlers& handlers);

// The whole body of a 2xx answer.
std::expected<std::string, Error> get_text(const std::string& url);

}  // namespace update::http
