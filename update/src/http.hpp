// A small HTTP GET client on libcurl: a fresh handle per request, certificates
// verified, proxies from the environment, redirects followed up to a limit, every
// transfer bounded in time.
#pragma once

#include <update/update.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace update::http {

// What a transfer may take before it is given up (a Network error). Zero: no limit.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  // No byte at all for this long: a network that stopped carrying anything (a cable
  // pulled, a peer gone without a word).
  std::chrono::milliseconds stall{60'000};
  // The whole request, redirects included.
  std::chrono::milliseconds total{0};
  // Each `rate_period` from the start must bring `min_rate` bytes per second on average,
  // so that a server dripping bytes cannot hold a transfer for ever.
  std::size_t min_rate = 0;
  std::chrono::milliseconds rate_period{0};
  // The most body bytes of the final answer.
  std::size_t max_body = 0;
};

// The release feed: small, so the whole request has a time limit, and its body is held
// in memory, so it has a size limit: 8 MiB, over twice a feed of 10,000 entries as
// quvex-pack writes it (3.6 MiB).
inline constexpr Limits kFeedLimits{.total = std::chrono::seconds(120), .max_body = std::size_t{8} << 20};
// A package: any size, on any real link; a link slower than 1 KiB/s over a minute is none.
inline constexpr Limits kPackageLimits{.min_rate = 1024, .rate_period = std::chrono::seconds(60)};

struct BodyHandlers {
  // Once the final answer's head has arrived with a 2xx status; the length is -1 when
  // the server gave none. An error here stops the transfer and is returned as it is.
  std::function<std::expected<void, Error>(std::int64_t content_length)> on_start;
  // Each piece of the body in order; an error stops the transfer and is returned as it is.
  std::function<std::expected<void, Error>(std::span<const char> bytes)> on_body;
};

// GETs `url` (absolute, http or https) and streams the body of a 2xx answer to the
// handlers. Any other status, a failed connection, a body cut short or a limit passed
// is a Network error. An https address is never followed to a plain http one.
std::expected<void, Error> get(const std::string& url, const BodyHandlers& handlers, const Limits& limits);

// The whole body of a 2xx answer; past `limits.max_body` a Network error, found while
// receiving (nothing past the limit is kept).
std::expected<std::string, Error> get_text(const std::string& url, const Limits& limits);

}  // namespace update::http
