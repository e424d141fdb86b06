// The launcher's entry and its start-up order, up to the shell's event loop.
#pragma once

#include <shell/shell.hpp>

#include <expected>
#include <functional>
#include <string>

namespace launcher {

// The program entry: the update framework's start-up handling, then `run_launcher`.
// Never returns; the process ends in the shell's event loop or earlier.
[[noreturn]] void launcher_main();

// Settings, the configured program, the shell builder with the set-up hook, the
// configuration record on its own 8 MiB thread, the application and its event loop.
[[noreturn]] void run_launcher();

// The parts of start-up that test programs swap: the configuration builder, and a
// step run right after the set-up hook succeeded. The program uses the defaults.
struct StartupParts {
  std::function<std::expected<shell::Context, std::string>()> generate;  // default: the launcher's own
  std::function<void(shell::App&)> after_setup;
};
[[noreturn]] void launcher_main_with(const StartupParts& parts);

}  // namespace launcher
