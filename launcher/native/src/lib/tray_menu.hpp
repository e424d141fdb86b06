// What the tray menu's items do: open the configured page, check for an update, quit.
#pragma once

#include <shell/shell.hpp>

#include <string>

namespace launcher {

// The tray icon's id and the ids of its menu items.
inline constexpr const char* kTrayId = "tray";
inline constexpr const char* kLaunchId = "launch";
inline constexpr const char* kUpdateId = "update";
inline constexpr const char* kQuitId = "quit";
// The window that "Launch" opens the configured page in.
inline constexpr const char* kBrowserLabel = "browser";

// The handler's own copies of the settings, taken once at set-up.
struct TrayMenuSettings {
  std::string url;
  std::string exename;
  std::string update_url;
};

// Window "browser" on the page at `url` (an absolute URL): titled "Quvex", maximised,
// with its frame; the shell's defaults otherwise.
shell::WindowConfig browser_window(std::string url);

// Main thread, once per menu event. Reports nothing back: failures become lines.
void handle_tray_menu_event(shell::App& app, shell::MenuEvent event, const TrayMenuSettings& settings);

}  // namespace launcher
