// launcher-status-host: the launcher's own context and status page in the real shell,
// driven line by line from standard input instead of by the tray and the update check.
//
//   wait-listener   answers "LISTENING" once the page in "main" listens for update-status
//   emit JSON       emit_update_status with the record JSON describes; answers "EMITTED"
//   relay N...      the values through a relay thread, the sender gone at once; "RELAYED"
//   probe           the page reports what it shows: "PROBE {...}"
//   show            shows and focuses window "main"; "SHOWN"
// End of input ends the program.
#include <shell/testing.hpp>
#include "context.hpp"
#include "status.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads what the page shows and sends it back through the shell's own event.
constexpr const char* kProbe = R"((function () {
  const bar = document.getElementById('progress-bar');
  const track = bar.parentElement.getBoundingClientRect().width;
  window.__SHELL__.event.emit('status-probe', {
    status: document.getElementById('status-text').textContent,
    width: bar.style.width,
    color: getComputedStyle(bar).backgroundColor,
    version: document.getElementById('version-text').textContent,
    fill: track ? bar.getBoundingClientRect().width / track : -1,
    visibility: document.visibilityState,
  });
})();)";

bool page_listens(shell::App& app) { return shell::testing::page_listens(app, "main", "update-status"); }

void wait_listener(shell::App& app) {
  for (int i = 0; i < 600; ++i) {
    std::promise<bool> seen;
    shell::run_on_main([&] { seen.set_value(page_listens(app)); });
    if (seen.get_future().get()) return say("LISTENING");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("NO LISTENER");
}

launcher::UpdateStatus record_of(const shell::json& j) {
  launcher::UpdateStatus s;
  s.status = j.at("status").get<std::string>();
  if (j.contains("message") && !j["message"].is_null()) s.message = j["message"].get<std::string>();
  if (j.contains("progress") && !j["progress"].is_null()) s.progress = j["progress"].get<std::int16_t>();
  if (j.contains("version") && !j["version"].is_null()) s.version = j["version"].get<std::string>();
  return s;
}

void drive(shell::App& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "wait-listener") {
      wait_listener(app);
    } else if (command == "emit") {
      auto sent = launcher::emit_update_status(app, record_of(shell::json::parse(rest)));
      say(sent ? "EMITTED" : "EMIT FAILED " + sent.error());
    } else if (command == "relay") {
      auto [sender, receiver] = update::make_channel<std::int16_t>();
      std::thread relay(launcher::relay_download_progress, std::ref(app), std::move(receiver));
      std::istringstream values(rest);
      for (int v; values >> v;) sender.send(static_cast<std::int16_t>(v));
      sender.release();
      relay.join();
      say("RELAYED");
    } else if (command == "probe") {
      shell::eval_script(app, "main", kProbe);
    } else if (command == "show") {
      shell::show_window(app, "main");
      shell::focus_window(app, "main");
      say("SHOWN");
    } else {
      say("UNKNOWN " + command);
    }
  }
  shell::request_exit(app, 0);
}

}  // namespace

int main() {
  shell::open_missing_standard_streams();
  auto ctx = launcher::generate_launcher_context();
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
    return 101;
  }
  shell::Builder builder = shell::default_builder();
  shell::set_setup(builder, [](shell::App& app) -> std::expected<void, std::string> {
    shell::listen(app, "status-probe", [](const shell::json& state) { say("PROBE " + state.dump()); });
    std::thread(drive, std::ref(app)).detach();
    return {};
  });
  auto app = shell::build(std::move(builder), std::move(*ctx));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 101;
  }
  shell::run(**app, [](shell::App&, const shell::RunEvent&) {});
}
