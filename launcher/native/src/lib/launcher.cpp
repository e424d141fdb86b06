#include "launcher.hpp"

#include "context.hpp"
#include "fatal.hpp"
#include "framework_startup.hpp"
#include "program.hpp"
#include "settings.hpp"
#include "setup.hpp"

#include <shell/base.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace launcher {

namespace {

// The record is large; the main thread's stack is not meant for it.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

void out_line(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void err_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void run_launcher_with(const StartupParts& parts) {
  // 5.
  out_line("QuvexLauncher lib starting...");
  // 6. Fatal (101) unless a file is read and parses.
  AppSettings settings = load_app_settings();
  // 7. The set-up hook gets a copy of its own.
  AppSettings setup_settings = settings;
  // 8. Stopping the old copies is waited for; a failed start is only reported.
  start_configured_program(settings.exename);
  // 9.
  out_line("Setting up the application builder...");
  // 10. Nothing but the set-up hook is configured.
  shell::Builder builder = shell::default_builder();
  shell::set_setup(builder, [s = std::move(setup_settings), after = parts.after_setup](
                                shell::App& app) -> std::expected<void, std::string> {
    auto done = setup_launcher(s, app);
    if (done && after) after(app);
    return done;
  });
  // 11. The configuration record, on a thread with an 8 MiB stack.
  std::optional<shell::Context> context;
  std::string failure;
  const auto& generate = parts.generate ? parts.generate : generate_launcher_context;
  auto started = shell::run_on_sized_thread("launcher-ctx", kContextStackSize, [&] {
    auto made = generate();
    if (made) context = std::move(*made);
    else failure = std::move(made.error());
  });
  if (!started) {
    fatal_error("unable to create thread with 8MiB stack: " + shell::os_error_text(started.error()));
  }
  if (!context) {
    err_line("the generated application context failed during its creation: " + failure);
    std::_Exit(kFatalExitCode);
  }
  // 12.
  auto app = shell::build(std::move(builder), std::move(*context));
  if (!app) fatal_error("error while running the application: " + debug_quoted(app.error()));
  // 13. The shell keeps the main thread from here on.
  shell::run(**app, [](shell::App&, const shell::RunEvent&) {});
}

}  // namespace

void launcher_main_with(const StartupParts& parts) {
  // 1., 2.
  out_line("Application starting...");
  out_line("Running the update framework's start-up handling...");
  // 3. A failure here is reported and start-up goes on; the handling may also end the
  // process itself (hook arguments, a release being applied).
  try {
    handle_framework_startup();
    out_line("Update framework start-up handling completed.");
  } catch (...) {
    err_line("Update framework start-up handling failed: <error>");
  }
  // 4.
  out_line("Starting the application shell...");
  run_launcher_with(parts);
}

void launcher_main() { launcher_main_with(StartupParts{}); }

void run_launcher() { run_launcher_with(StartupParts{}); }

}  // namespace launcher
