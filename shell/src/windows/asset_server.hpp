// Answers requests for the application's own origin from the embedded asset table.
#pragma once

#include <shell/log.hpp>
#include <shell/shell.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The application's own origin: pages are served under this custom scheme.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string allow_origin;  // the "Access-Control-Allow-Origin" value
  std::vector<std::uint8_t> body;
};

// Where serve_asset writes its log records; the log facility unless a test listens.
using RecordSink = std::function<void(log::Level, std::string_view target, std::string_view message)>;

// Maps a request URL to a key, with the fallbacks, decompresses afresh and picks the
// content type. Writes the fallback debug records and the missing-asset error record.
AssetResponse serve_asset(const AssetTable& table, std::string_view origin, std::string_view request_url,
                          const RecordSink& sink = log::record);

// Brotli-decompresses one stored file; none when the data is damaged.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data);

}  // namespace shell
