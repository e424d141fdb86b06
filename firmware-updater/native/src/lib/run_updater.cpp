#include "run_updater.hpp"

#include "app_state.hpp"
#include "dispatch.hpp"

#include <shell/base.hpp>
#include <shell/log.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace app_lib {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFatalExit = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExit);
}

// Builds the configuration record on a thread of its own with an 8 MiB stack.
shell::Context generate_on_startup_thread(const ContextGenerator& generate) {
  std::optional<shell::Context> context;  // empty when the build failed
  auto started = shell::run_on_sized_thread("generated-ctx", kContextStackSize, [&] {
    auto result = generate();
    if (result) {
      context = std::move(*result);
    } else {
      std::fprintf(stderr, "thread 'generated-context' failed: %s\n", result.error().c_str());
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + shell::os_error_text(started.error()));
  if (!context) {
    std::fprintf(stderr, "the generated configuration failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(kFatalExit);
  }
  return std::move(*context);
}

}  // namespace

void run_updater_with(const ContextGenerator& generate) {
  // 1. The shell's application builder with its defaults.
  shell::Builder builder = shell::default_builder();
  // 2. The logging plugin, every setting at its default.
  shell::register_plugin(builder, shell::log::plugin());
  // 3. The shared state, with no firmware downloaded yet.
  shell::manage(builder, std::make_shared<AppState>());
  // 4. The handler for the page's own commands.
  shell::set_command_handler(builder, dispatch_command);
  // 5. The configuration record, built on its start-up thread.
  shell::Context context = generate_on_startup_thread(generate);
  // 6. The application.
  auto app = shell::build(std::move(builder), std::move(context));
  if (!app) fatal("error while running the application: " + app.error());
  // 7. The event loop, with a run-event handler that does nothing.
  shell::run(**app, [](shell::App&, const shell::RunEvent&) {});
}

}  // namespace app_lib
