// launcher-update-host: the launcher's own start-up, installed like the launcher, with
// a window onto its update checks for the update-check tests:
//
//   every "update-status" event   STATUS <0|1> <payload>  (1: window "main" visible then)
//   input "tray-check URL"        a check as the tray's "Update" starts it
//   input "check-removing URL"    the same, with the package removed right before the apply
//
// With QVX_HOST_FEED_TIME_LIMIT_MS set, "tray-check" asks for the feed with that time
// limit in place of the product's, so that a test need not wait out two minutes.
//
// Statuses are dispatched on the main thread in order, after the window requests made
// before them, so the visibility is the one the status met.
#include <shell/testing.hpp>
#include <update/testing.hpp>
#include "launcher.hpp"
#include "update_check.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool main_visible(shell::App& app) { return shell::testing::window_shown(app, "main"); }

// Plain reads of descriptor 0: a thread blocked inside stdio's stdin would hold a lock
// that the flush of every stream before a process end waits for.
bool read_line(std::string& line) {
  static std::string pending;
  for (;;) {
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[512];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void read_commands(shell::App* app) {
  std::string line;
  while (read_line(line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string url = space == std::string::npos ? "" : line.substr(space + 1);
    const char* feed_limit = std::getenv("QVX_HOST_FEED_TIME_LIMIT_MS");
    if (command == "tray-check" && feed_limit) {
      const std::chrono::milliseconds limit(std::atol(feed_limit));
      shell::spawn_blocking([app, url, limit] {
        launcher::CheckSteps steps = launcher::app_check_steps(*app);
        steps.check = [limit](const update::UpdateClient& client) {
          return update::testing::check_for_updates_within(client, limit);
        };
        (void)launcher::run_update_check(url, false, steps);
      });
    } else if (command == "tray-check") {
      shell::spawn_blocking([app, url] { launcher::tray_update_check(launcher::TrayTask{app, url}); });
    } else if (command == "check-removing") {
      shell::spawn_blocking([app, url] {
        launcher::CheckSteps steps = launcher::app_check_steps(*app);
        steps.apply = [apply = steps.apply](const update::UpdateClient& client, const update::UpdateInfo& release) {
          std::filesystem::remove(client.installation.packages / release.target.file_name);
          return apply(client, release);
        };
        (void)launcher::run_update_check(url, false, steps);
      });
    }
  }
}

}  // namespace

int main() {
  launcher::StartupParts parts;
  parts.after_setup = [](shell::App& app) {
    shell::listen(app, "update-status", [&app](const shell::json& payload) {
      say(std::string("STATUS ") + (main_visible(app) ? "1 " : "0 ") + payload.dump());
    });
    std::thread(read_commands, &app).detach();
  };
  launcher::launcher_main_with(parts);
}
