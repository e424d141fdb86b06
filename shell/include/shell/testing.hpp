// What test programs may ask of the shell beyond its API: facts about windows and
// pages that the programs themselves never need. Main thread only unless said.
#pragma once

#include <shell/shell.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::testing {

// Whether window `label` is there and shown.
bool window_shown(App& app, std::string_view label);

// Whether the page in window `label` listens for `event`.
bool page_listens(App& app, std::string_view label, std::string_view event);

// A request of a window for the app's own origin ("app://localhost/..."), answered
// from `table` as the window answers it, without log records. Any thread.
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};
AssetAnswer answer_app_request(const AssetTable& table, std::string_view request_url);

// One file of an asset table as stored, decompressed; none when it is damaged. Any thread.
std::optional<std::vector<std::uint8_t>> decompress_asset(std::span<const std::uint8_t> data);

// An application record that is never built or run, for calls that refuse their input
// before they touch it. Any thread.
std::shared_ptr<App> unbuilt_app();

}  // namespace shell::testing
