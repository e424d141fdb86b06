// A small program on the shell whose pages run checks and report them through the
// "report" command (one "REPORT <json>" line on standard output).
//
//   shell-test-host display | styled | bridge | events | csp PORT_OK PORT_BAD | fail-plugin |
//                   outside URL
//
// "outside" opens one window, "browser", on an outside page, and then, while it runs, a
// window "later" on the app's start page, as a program may.
#include <shell/shell.hpp>

#include "app/app_internal.hpp"  // the invoke key, for the key-leak check

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// These are the pages the program serves by default. csp_table copies its entries.
extern const shell::AssetTable shell_test_pages;

namespace {

// Known to bridge.js as well: a reply that must arrive character for character.
const std::string kTrickyText = "say \"hi\" \\ back\\slash\nline two\r\n\ttab \xE2\x80\xA8 end";

// Each line is written and flushed at once, so a reader of the output sees REPORT, SETUP and
// RUN_EVENT lines as they happen.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// main sets this after build and before run. contains_key only reads it.
std::string key_seen;  // the invoke key, read once by the "contains_key" command

// Returning false leaves a command untaken. Every branch that takes a command returns true,
// whether or not it has answered yet. The payload is either JSON or raw bytes; `args` is null for
// bytes.
bool handle(shell::Invoke inv) {
  const std::string& cmd = inv.command;
  const shell::json* args = std::get_if<shell::json>(&inv.payload);
  // This returns the named field of an object payload, or the fallback for a byte payload, a
  // non-object or a missing field. For example, {"ms": 250} gives 250, and an array gives 100.
  auto arg = [&](const char* k, shell::json fallback) {
    return args && args->is_object() && args->contains(k) ? (*args)[k] : fallback;
  };
  if (cmd == "report") {
    // A byte payload reports as "REPORT null".
    print_line("REPORT " + (args ? args->dump() : std::string("null")));
    shell::resolve(inv.responder, nullptr);
  } else if (cmd == "echo") {
    if (args) {
      shell::resolve(inv.responder, *args);
    } else {
      // Replies are JSON, so echoed bytes come back wrapped, e.g. {"bytes":[1,2,3]}.
      const auto& bytes = std::get<std::vector<std::uint8_t>>(inv.payload);
      shell::resolve(inv.responder, shell::json{{"bytes", bytes}});
    }
  } else if (cmd == "reply_text") {
    shell::resolve(inv.responder, kTrickyText);
  } else if (cmd == "reject_text") {
    shell::reject(inv.responder, kTrickyText);
  } else if (cmd == "slow") {
    // Answered from a worker thread, later.
    auto ms = arg("ms", 100).get<int>();
    // The Invoke is copied into the task, so its responder outlives this call. The handler returns
    // at once, and the reply follows `ms` milliseconds later on a spawned task.
    shell::spawn([inv, ms, value = arg("value", nullptr)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      shell::resolve(inv.responder, value);
    });
  } else if (cmd == "emit_burst") {
    auto event = arg("event", "tick").get<std::string>();
    auto count = arg("count", 100).get<int>();
    shell::App* app = inv.app;
    // A detached plain thread emits from outside the shell's own tasks. The reply is sent only
    // after the last of the `count` emit calls.
    std::thread([inv, app, event, count] {
      for (int i = 0; i < count; ++i) shell::emit(*app, event, shell::json{{"n", i}});
      shell::resolve(inv.responder, count);
    }).detach();
  } else if (cmd == "contains_key") {
    // Whether any of the page's texts holds the invoke key.
    bool found = false;
    if (args && args->contains("texts") && (*args)["texts"].is_array()) {
      for (const auto& t : (*args)["texts"]) {
        // The empty check matters because find of an empty string matches every text at position
        // 0. Before main sets the key, nothing counts as found.
        if (t.is_string() && !key_seen.empty() && t.get<std::string>().find(key_seen) != std::string::npos) found = true;
      }
    }
    shell::resolve(inv.responder, found);
  } else if (cmd == "drop") {
    // Taken, then let go unanswered.
  } else if (cmd == "finish") {
    auto code = arg("code", 0).get<int>();
    shell::App* app = inv.app;
    shell::resolve(inv.responder, nullptr);
    // The page gets its reply first. The exit request is then made from a blocking task, not from
    // inside this handler.
    shell::spawn_blocking([app, code] { shell::request_exit(*app, code); });
  } else {
    return false;
  }
  return true;
}

// The buffer is sized to Brotli's worst-case bound plus slack. `size` goes in as the capacity and
// comes out as the written length, to which the vector is trimmed.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// The page table with "/csp.html" added: its policy names a port known only now.
shell::AssetTable csp_table(const std::string& ok_port, const std::string& bad_port) {
  // Both are static, so the page bytes and the entries live for the rest of the program. Each call
  // overwrites them.
  static std::vector<std::uint8_t> page;
  static std::vector<shell::AssetEntry> entries;
  page = compress("<!doctype html><html><head><meta charset=\"UTF-8\">"
                  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; connect-src 'self' "
                  "http://localhost:" + ok_port + ";\">"
                  "<script type=\"module\" src=\"./csp.js\"></script></head>"
                  "<body data-ok=\"" + ok_port + "\" data-bad=\"" + bad_port + "\"></body></html>");
  // The new page is appended after the copied entries, then everything is re-sorted by key, so the
  // added entry takes its place among the others.
  entries.assign(shell_test_pages.entries.begin(), shell_test_pages.entries.end());
  entries.push_back(shell::AssetEntry{"/csp.html", page});
  std::ranges::sort(entries, {}, &shell::AssetEntry::key);
  return shell::AssetTable{entries};
}

// A 16x16 icon, opaque teal.
const std::vector<std::uint8_t>& icon_pixels() {
  // There are 256 pixels of four bytes each, in the order 0, 128, 128, 255, making 1024 bytes. The
  // buffer is built once, on first call.
  static std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> p;
    for (int i = 0; i < 16 * 16; ++i) p.insert(p.end(), {0, 128, 128, 255});
    return p;
  }();
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  // With no argument, the scenario is "display": one main window with default settings.
  const std::string scenario = argc > 1 ? argv[1] : "display";

  shell::Context ctx;
  ctx.config.product_name = "Shell Test";
  ctx.config.version = "1.2.3";
  ctx.config.identifier = "com.quvex.shelltest";
  ctx.package.name = "Shell Test";
  // The dereference relies on this fixed string parsing.
  ctx.package.version = *shell::parse_semver("1.2.3");
  ctx.default_window_icon = shell::Image{16, 16, icon_pixels()};
  ctx.permissions = shell::core_default_permissions("main");
  ctx.assets = shell_test_pages;

  shell::WindowConfig main_window;
  main_window.title = "Shell Test Window";
  // "styled" declares two windows. The main window gets size, placement and decoration settings,
  // and "second" gets only maximised. This branch replaces the window list with those two.
  if (scenario == "styled") {
    main_window.title = "Styled Window";
    main_window.width = 400;
    main_window.height = 300;
    main_window.centered = true;
    main_window.decorations = false;
    main_window.always_on_top = true;
    main_window.resizable = false;
    main_window.skip_taskbar = true;
    shell::WindowConfig second;
    second.label = "second";
    second.title = "Maximised Window";
    second.maximized = true;
    ctx.config.app.windows = {main_window, second};
  } else {
    if (scenario == "bridge") main_window.url = "bridge.html";
    if (scenario == "events") {
      main_window.url = "events.html";
      ctx.config.app.with_global_api = true;
    }
    if (scenario == "csp") {
      // When the ports are missing, the program returns 2 before anything is built. "outside" does
      // the same when its URL is missing.
      if (argc < 4) return 2;
      main_window.url = "csp.html";
      // The page table gains /csp.html, whose policy allows connections to PORT_OK only. Both
      // ports are put on the page's body for its script.
      ctx.assets = csp_table(argv[2], argv[3]);
    }
    if (scenario == "outside") {
      if (argc < 3) return 2;
      main_window.label = "browser";
      main_window.title = "Outside";
      main_window.url = argv[2];
    }
    // Every scenario other than "styled", "fail-plugin" included, ends up with the single main
    // window configured above.
    ctx.config.app.windows = {main_window};
  }

  shell::Builder builder = shell::default_builder();
  // The plugin's set-up returns an error, which is expected to make build fail. main then prints
  // the error and returns 101.
  if (scenario == "fail-plugin") {
    shell::register_plugin(builder, shell::Plugin{"broken",
                                                  [](shell::App&, const shell::Context&) -> std::expected<void, std::string> {
                                                    return std::unexpected(std::string("it broke"));
                                                  },
                                                  {}});
  }
  shell::set_command_handler(builder, handle);
  // The set-up callback prints a SETUP line stating whether the "main" window exists and whether
  // the app runs under automation.
  shell::set_setup(builder, [scenario](shell::App& app) -> std::expected<void, std::string> {
    print_line(std::string("SETUP has_main=") + (shell::has_window(app, "main") ? "yes" : "no") +
               " automation=" + (app.automation ? "yes" : "no"));
    if (scenario == "outside") {
      shell::WindowConfig later;
      later.label = "later";
      later.title = "Later";
      // An error from creating "later" is returned as the set-up's own error.
      if (auto made = shell::create_window(app, later); !made) return made;
    }
    // Pages' events reach native listeners; answer them so the page can tell.
    shell::listen(app, "page-ping", [&app](const shell::json& payload) {
      shell::emit(app, "native-pong", payload);
    });
    return {};
  });

  auto app = shell::build(std::move(builder), std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 101;
  }
  // The key is copied before run, so contains_key compares against this app's key.
  key_seen = (*app)->invoke_key;
  shell::run(**app, [](shell::App&, const shell::RunEvent& e) {
    // Each run event is printed as, for example, "RUN_EVENT Exit 0", with the name taken by the
    // event's kind.
    const char* names[] = {"Ready", "ExitRequested", "Exit"};
    print_line(std::string("RUN_EVENT ") + names[static_cast<int>(e.kind)] + " " + std::to_string(e.code));
  });
}
