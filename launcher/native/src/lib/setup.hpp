// The launcher's set-up hook: the tray menu, the tray icon and the start-up update check.
#pragma once

#include "settings.hpp"

#include <shell/shell.hpp>

#include <expected>
#include <string>

namespace launcher {

// Runs once on the main thread after window "main" exists. Decodes the menu images
// (a damaged one is fatal), builds the menu and, unless `create_system_tray` is false,
// the tray icon "tray" with its menu-event handler; then starts the start-up update
// check on the blocking pool and returns without waiting. An error is the shell's.
std::expected<void, std::string> setup_launcher(AppSettings settings, shell::App& app);

}  // namespace launcher
