#include "update_check.hpp"

#include <shell/base.hpp>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

namespace launcher {

namespace {

// Each line whole and flushed at once, so that it keeps its place among other output.
void print_line(std::FILE* stream, std::string_view line) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The relay only forwards numbers: a 2 MiB stack, not glibc's 8 MiB default.
constexpr std::size_t kRelayStackSize = 2u << 20;

// Two checks at once would interleave their statuses on the page and could both reach
// the apply.
std::atomic<bool> check_running{false};

// Held for a whole check; lets go on every way out, an unwinding one included.
struct CheckTurn {
  bool taken = !check_running.exchange(true);
  CheckTurn() = default;
  CheckTurn(const CheckTurn&) = delete;
  CheckTurn& operator=(const CheckTurn&) = delete;
  ~CheckTurn() {
    if (taken) check_running.store(false);
  }
};

// A failure ends the check: its line on standard error, the same text on the page.
void report_failure(const CheckSteps& steps, std::string_view prefix, const update::Error& error) {
  const std::string line = std::string(prefix) + update::error_text(error);
  print_line(stderr, line);
  steps.emit(UpdateStatus{"error", line, std::nullopt, std::nullopt});
}

// The relay runs beside the download and is never waited for. Without it there is no
// progress to show, so the check is given up: the failure unwinds out of the task.
void start_relay(const CheckSteps& steps, update::Receiver<std::int16_t> progress) {
  auto body = [relay = steps.relay, receiver = std::move(progress)]() mutable { relay(std::move(receiver)); };
  if (auto started = shell::start_sized_thread(kRelayStackSize, std::move(body)); !started) {
    print_line(stderr, "Fatal: failed to spawn thread: " + shell::os_error_text(started.error()));
    throw std::system_error(started.error(), std::generic_category(), "failed to spawn thread");
  }
}

}  // namespace

bool run_update_check(const std::string& update_url, bool startup, const CheckSteps& steps) {
  const CheckTurn turn;
  if (!turn.taken) {
    print_line(stdout, kCheckRunning);
    return false;
  }

  // 1.
  print_line(stdout, "Checking for updates from: " + update_url);
  // 2. Asked for from the tray: the user wants to see it.
  if (!startup) steps.show_main();
  // 3.
  steps.emit(UpdateStatus{"checking", std::nullopt, std::nullopt, std::nullopt});

  // 4. Fails when this program is not an installation of the framework.
  auto client = steps.make_client(update::HttpSource{update_url});
  if (!client) {
    report_failure(steps, kClientWarning, client.error());
    return true;
  }

  // 5.
  auto found = steps.check(*client);
  if (!found) {
    report_failure(steps, "Error checking for updates: ", found.error());
    return true;
  }
  if (std::holds_alternative<update::EmptyFeed>(*found)) {
    print_line(stdout, "Remote is empty");
    steps.emit(UpdateStatus{"uptodate", "Remote is empty", std::nullopt, std::nullopt});
    return true;
  }
  if (std::holds_alternative<update::NoNewerRelease>(*found)) {
    print_line(stdout, "No updates found");
    steps.emit(UpdateStatus{"uptodate", std::nullopt, std::nullopt, std::nullopt});
    return true;
  }
  const update::UpdateInfo& release = std::get<update::UpdateInfo>(*found);

  // 6. A newer release: the window comes forward whoever asked.
  steps.show_main();
  // 7.
  print_line(stdout, "Update available: " + release.target.version);
  steps.emit(UpdateStatus{"available", std::nullopt, std::nullopt, release.target.version});

  // 8. The download never waits for the page: percentages queue for the relay.
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  start_relay(steps, std::move(receiver));

  // 9. Returns at once when the package is already in the packages folder.
  if (auto done = steps.download(*client, release, std::move(sender)); !done) {
    report_failure(steps, "Failed to download updates: ", done.error());
    return true;
  }

  // 10.
  print_line(stdout, "Download complete. Restarting to apply update...");
  steps.emit(UpdateStatus{"installing", std::nullopt, std::nullopt, std::nullopt});

  // 11. On success the process ends inside: the updater waits for it to be gone, and
  // the configured program is left running.
  report_failure(steps, "Failed to apply updates: ", steps.apply(*client, release));
  return true;
}

CheckSteps app_check_steps(shell::App& app) {
  CheckSteps steps;
  steps.show_main = [&app] {
    if (!shell::has_window(app, "main")) return;
    shell::show_window(app, "main");
    shell::focus_window(app, "main");
  };
  steps.emit = [&app](UpdateStatus status) { (void)emit_update_status(app, std::move(status)); };
  // The handle is a pointer to the one application: the relay's copy is its own.
  steps.relay = [handle = &app](update::Receiver<std::int16_t> progress) {
    relay_download_progress(*handle, std::move(progress));
  };
  steps.make_client = [](update::HttpSource source) { return update::make_update_client(std::move(source)); };
  steps.check = [](const update::UpdateClient& client) { return update::check_for_updates(client); };
  steps.download = [](const update::UpdateClient& client, const update::UpdateInfo& release,
                      update::ProgressSender progress) {
    return update::download_updates(client, release, std::move(progress));
  };
  steps.apply = [](const update::UpdateClient& client, const update::UpdateInfo& release) {
    return update::apply_updates_and_restart(client, release);
  };
  return steps;
}

void check_for_updates(shell::App& app, const std::string& update_url, bool startup) {
  (void)run_update_check(update_url, startup, app_check_steps(app));
}

void startup_update_check(StartupTask task) {
  // 1.
  print_line(stdout, "Performing startup update check...");
  // 2.
  check_for_updates(*task.app, task.update_url, true);
  // 3. Without a tray nothing else would ever end the launcher. If the loop can no
  // longer take the request, the shell cleans up and ends the process itself.
  if (task.no_tray) {
    print_line(stdout, "No tray mode. Update check finished (no update applied). Exiting.");
    shell::request_exit(*task.app, 0);
  }
  // 4. The task's copies go with it.
}

void tray_update_check(TrayTask task) { check_for_updates(*task.app, task.update_url, false); }

}  // namespace launcher
