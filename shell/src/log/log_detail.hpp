// Pieces of the log facility that its own tests reach directly.
#pragma once

#include <shell/log.hpp>

#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::log::detail {

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" for `when` in UTC, no line end.
std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when);

// The record as the write-failure notice shows it.
std::string debug_rendering(Level level, std::string_view target, std::string_view message);

// The per-user local data folder, then `identifier`, then "logs".
std::expected<std::filesystem::path, std::string> log_folder(std::string_view identifier);

// The plugin's set-up: folder, size rule, file opened for appending, threshold raised
// to trace, GLib messages routed in. Once per process.
std::expected<void, std::string> set_up(std::string_view identifier, std::string_view product_name);

// Makes GLib's structured log writer hand every message to `record`.
void route_glib_messages();

}  // namespace shell::log::detail
