// The updater program: quvex-update apply --package PACKAGE --waitPid PID [-- ARGS...]
// It lies in the installation root; see update/README.md.
#include "layout.hpp"

#include <shell/base.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef QUVEX_UPDATE_TEST_HOOKS
#include <csignal>
#endif

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  namespace fs = std::filesystem;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = update::pkg::parse_updater_args(args);
  if (!parsed) {
    std::fprintf(stderr, "quvex-update: %s\nusage: quvex-update apply --package PACKAGE --waitPid PID [-- ARGS...]\n",
                 parsed.error().c_str());
    return 2;
  }
  // The installation is the folder this program lies in, never one an argument names.
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "quvex-update: cannot find its own path: %s\n", ec.message().c_str());
    return 2;
  }
  // Read and gone: the programs started from here do not inherit it.
  if (const char* folder = std::getenv(update::pkg::kCallerFolderVariable)) {
    parsed->caller_folder = folder;
    ::unsetenv(update::pkg::kCallerFolderVariable);
  }
  update::pkg::StepHook hook;
  update::pkg::UpdaterLimits limits;
#ifdef QUVEX_UPDATE_TEST_HOOKS
  // Test build only: ends the process abruptly at the named step, as a crash would, and
  // shortens the waits.
  if (const char* at = std::getenv("QUVEX_UPDATE_TEST_KILL_AT")) {
    hook = [stop = std::string(at)](std::string_view step) {
      if (step == stop) std::raise(SIGKILL);
    };
  }
  if (const char* ms = std::getenv("QUVEX_UPDATE_TEST_LOCK_WAIT_MS")) limits.swap_lock_ms = std::atoi(ms);
  if (const char* ms = std::getenv("QUVEX_UPDATE_TEST_HOOK_MS")) limits.hook_ms = std::atoi(ms);
#endif
  return update::pkg::run_updater(self.parent_path(), *parsed, hook, limits);
}
