// Update checks: the one at start-up and the ones the tray menu starts. At most one
// runs at a time; each reports every step as a line and as an update-status event.
#pragma once

#include "status.hpp"

#include <shell/shell.hpp>
#include <update/update.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace launcher {

struct StartupTask {
  shell::App* app;
  std::string update_url;
  bool no_tray;
};

struct TrayTask {
  shell::App* app;
  std::string update_url;
};

// Each runs whole on a thread of the shell's blocking pool.
void startup_update_check(StartupTask task);
void tray_update_check(TrayTask task);

// One whole check against the feed at `update_url`; `startup` false also brings the
// window "main" forward first. Returns only when the process goes on.
void check_for_updates(shell::App& app, const std::string& update_url, bool startup);

// What a check does outside itself: the status window, the page and the update
// framework. The application's steps are `app_check_steps`; tests put others in.
struct CheckSteps {
  std::function<void()> show_main;  // window "main" shown and focused, when it exists
  std::function<void(UpdateStatus)> emit;
  std::function<void(update::Receiver<std::int16_t>)> relay;  // body of the relay thread
  std::function<std::expected<update::UpdateClient, update::Error>(update::HttpSource)> make_client;
  std::function<std::expected<update::CheckResult, update::Error>(const update::UpdateClient&)> check;
  std::function<std::expected<void, update::Error>(const update::UpdateClient&, const update::UpdateInfo&,
                                                   update::ProgressSender)>
      download;
  std::function<update::Error(const update::UpdateClient&, const update::UpdateInfo&)> apply;
};
CheckSteps app_check_steps(shell::App& app);

// The check with the given steps. False when another check was running: then this one
// wrote its refusal line and did nothing else.
bool run_update_check(const std::string& update_url, bool startup, const CheckSteps& steps);

// The line that opens the "error" status when no update client can be made.
inline constexpr std::string_view kClientWarning = "Warning: the update client could not be initialised. Error: ";
inline constexpr std::string_view kCheckRunning = "An update check is already running; this request is ignored.";

}  // namespace launcher
