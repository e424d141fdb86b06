// The launcher's settings file, appsettings.json: a strict JSON reader that reads
// straight into the record, the record's one-line debug text, and the start-up load.
//
// Only weburl's expected is used here, so that the reader also builds for the fuzzer
// (clang with libstdc++, where std::expected is missing); with GCC it is std::expected.
#pragma once

#include <weburl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct AppSettings {
  std::string url;         // what the tray's "Launch" opens
  std::string exename;     // the program stopped and started afresh
  std::string update_url;  // the update feed
  std::optional<bool> create_system_tray;  // none: a tray is created
};

// Why the reader stopped, and where (1-based; columns count bytes).
struct ParseError {
  std::string reason;
  std::size_t line = 1;
  std::size_t column = 1;
};

// The whole file as UTF-8 text: an object with the four keys (others skipped, however
// deeply they nest) or an array of the four values in field order.
weburl::expected<AppSettings, ParseError> parse_app_settings(std::string_view text);

// Receives pieces of text; false when it could not take them.
using TextSink = std::function<bool(std::string_view)>;

// Writes the record's debug text,
//   AppSettings { url: "...", exename: "...", update_url: "...", create_system_tray: None }
// into `sink`; false as soon as the sink fails.
bool format_app_settings(const AppSettings& settings, const TextSink& sink);
std::string debug_text(const AppSettings& settings);
// A text in double quotes with the debug text's escapes.
std::string debug_quoted(std::string_view text);

// The whole file when it is one to take settings from: a regular file (a link to one
// counts) owned by this user or by root, that no one else may write: not others, not its
// group unless that is the user's own group (named after the user, with no other member
// and no other account's primary group), and, through its access ACL, no other user and
// no group but the user's own.
// It is read whole, with no size limit, and must be valid UTF-8. Else why it is not:
// the system error text, "not a regular file", "owned by uid N, ...", "writable by
// others (mode 0NNN)", "writable by group N (mode 0NNN)", "writable by others (access
// ACL entry for user N)", "writable by group N (access ACL)", "an access ACL that
// cannot be read" or "not valid UTF-8".
weburl::expected<std::string, std::string> read_settings_file(const std::filesystem::path& path);

// Reads appsettings.json from the working directory, else from its parent, and prints
// the progress lines. Every failure is fatal (exit code 101).
AppSettings load_app_settings();

}  // namespace launcher
