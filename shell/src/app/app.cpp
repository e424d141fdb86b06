// Builder, build, run and exit.
#include "app_internal.hpp"

#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace shell {
namespace {

// The one application of the process; kept until the process ends.
App* g_app = nullptr;

// "0" is accepted, but "01" is refused. Neither sign is accepted by from_chars for an unsigned
// type, and "1x" stops early and fails the end check.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(std::string(what) + " version number is empty");
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(std::string(what) + " version number has a leading zero");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(what) + " version number is too large");
  }
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected("unexpected character in " + std::string(what) + " version number");
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    // A leading, doubled or trailing dot yields an empty identifier and fails, e.g. "rc..1" or
    // "rc.".
    std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void emit_run_event(App& app, RunEvent::Kind kind, int code) {
  if (app.run_handler) app.run_handler(app, RunEvent{kind, code});
}

}  // namespace

// _exit skips stdio flushing, atexit handlers and static destructors, so every C stream is flushed
// first.
void leave_process(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the atexit leak check; run it here so sanitizer builds still report.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is split off first because it may itself hold '-': "1.2.3-rc.1+b-7" gives build
  // "b-7", then pre "rc.1" from the first remaining dash.
  if (auto plus = rest.find('+'); plus != rest.npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != rest.npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::unexpected("invalid pre-release in \"" + std::string(text) + "\"");
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if (i < 2 && dot == rest.npos) {
      return std::unexpected("\"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    }
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    auto n = parse_number(part, names[i]);
    if (!n) return std::unexpected(n.error() + " in \"" + std::string(text) + "\"");
    *parts[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

std::string dump_json(const json& value) {
  // Invalid UTF-8 in strings is replaced instead of making dump throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Builder default_builder() { return Builder{}; }

void register_plugin(Builder& b, Plugin plugin) { b.plugins.push_back(std::move(plugin)); }

void set_command_handler(Builder& b, CommandHandler handler) { b.command_handler = std::move(handler); }

void set_setup(Builder& b, SetupHook hook) { b.setup = std::move(hook); }

std::expected<App*, std::string> build(Builder&& b, Context&& ctx) {
  if (g_app) return std::unexpected(std::string("an application was already built in this process"));
  const Image& icon = ctx.default_window_icon;
  // A 32x32 icon needs exactly 32 * 32 * 4 = 4096 bytes; the product is taken in size_t so large
  // sizes do not wrap in 32 bits.
  if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected("default window icon: " + std::to_string(icon.width) + "x" +
                           std::to_string(icon.height) + " needs " +
                           std::to_string(std::size_t{icon.width} * icon.height * 4) + " bytes of RGBA, got " +
                           std::to_string(icon.rgba.size()));
  }
  mark_main_thread();
  auto app = std::make_unique<App>();
  app->ctx = std::move(ctx);
  app->state = std::move(b.state);
  app->command_handler = std::move(b.command_handler);
  app->setup = std::move(b.setup);
  // Core plugins come first, so a registered plugin with a core plugin's name is refused as a
  // duplicate, and the core setups run before the others.
  app->plugins = core_plugins();
  for (auto& p : b.plugins) {
    for (const auto& existing : app->plugins) {
      if (existing.name == p.name) return std::unexpected("plugin " + p.name + ": registered twice");
    }
    app->plugins.push_back(std::move(p));
  }
  for (const auto& p : app->plugins) {
    if (!p.setup) continue;
    // On failure the unique_ptr frees the partly built App and g_app stays null.
    if (auto r = p.setup(*app, app->ctx); !r) return std::unexpected("plugin " + p.name + ": " + r.error());
  }
  app->invoke_key = make_invoke_key();
  // g_app is set only after every setup succeeded; the App is never freed, so later pointers to it
  // stay valid.
  g_app = app.release();
  return g_app;
}

void run(App& app, RunHandler handler) {
  mark_main_thread();
  app.run_handler = std::move(handler);
  remove_left_tray_folders();
  // Any set-up failure ends the process with 101 before the event loop starts.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "Failed to setup app: cannot open display: %s\n", display ? display : "");
    leave_process(101);
  }
  end_cleanly_on_signals_and_display_loss(app);
  auto fail = [&app](const std::string& what) {
    std::fprintf(stderr, "Failed to setup app: %s\n", what.c_str());
    clean_up_before_exit(app);
    leave_process(101);
  };
  if (auto r = setup_web_context(app); !r) fail(r.error());
  for (const auto& w : app.ctx.config.app.windows) {
    if (!w.create) continue;
    if (auto r = open_window(app, w, true); !r) fail(r.error());
  }
  if (app.setup) {
    if (auto r = app.setup(app); !r) fail("error encountered during setup hook: " + r.error());
  }
  emit_run_event(app, RunEvent::Kind::Ready, 0);
  app.running = true;
  // An exit requested during set-up has already set exit_requested without quitting the loop,
  // since running was false, so the loop is skipped here.
  if (!app.exit_requested.load()) gtk_main();
  // From here on, request_exit ends the process itself, because no queued request will be run.
  app.loop_ended.store(true);
  app.running = false;
  int code = app.exit_code.load();
  emit_run_event(app, RunEvent::Kind::Exit, code);
  clean_up_before_exit(app);
  leave_process(code);
}

void clean_up_before_exit(App& app) {
  // Off the main thread only the tray folders are removed, and GTK is not touched.
  if (!on_main_thread()) {
    // GTK is the main thread's; the icons and windows go with the process.
    remove_tray_folders(app);
    return;
  }
  remove_trays(app);
  for (auto& entry : app.views) {
    if (entry.second->window) gtk_widget_hide(GTK_WIDGET(entry.second->window));
  }
}

// Called on the main thread when the last window has gone, or for an exit request.
void end_event_loop(App& app, int code, bool requested) {
  // Only the first request counts; the codes of later ones are ignored.
  if (app.exit_requested.exchange(true)) return;
  app.exit_code.store(code);
  // When the last window closes, the event reports 0 rather than the stored code.
  emit_run_event(app, RunEvent::Kind::ExitRequested, requested ? code : 0);
  if (app.running) gtk_main_quit();
}

void request_exit(App& app, int code) {
  if (app.loop_ended.load()) {
    // Nothing takes queued requests any more: end here.
    clean_up_before_exit(app);
    leave_process(code);
  }
  App* target = &app;
  // The raw pointer is safe to carry because the App outlives the loop.
  run_on_main([target, code] { end_event_loop(*target, code, true); });
}

const Context& context(const App& app) { return app.ctx; }

std::shared_ptr<void> state_of(App& app, std::type_index type) {
  auto it = app.state.find(type);
  // A type that was never managed gives a null pointer.
  return it == app.state.end() ? nullptr : it->second;
}

}  // namespace shell
