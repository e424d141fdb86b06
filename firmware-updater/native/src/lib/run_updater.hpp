// The updater's start-up: logging, shared state, command handler, configuration
// record on its own start-up thread, then the shell's event loop.
#pragma once

#include <shell/shell.hpp>

#include <expected>
#include <functional>
#include <string>

namespace app_lib {

using ContextGenerator = std::function<std::expected<shell::Context, std::string>()>;

// Builds and runs the updater's application; does not return while it runs.
[[noreturn]] void run_updater();

// The same start-up with another configuration builder (for tests of the fatal paths).
[[noreturn]] void run_updater_with(const ContextGenerator& generate);

}  // namespace app_lib
