// The shell's core plugins offered to pages (event, app, window) and native events.
#include "app/app_internal.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace shell {
namespace {

// The value answered by app|shell_version.
constexpr std::string_view kShellVersion = "0.1.0";

View* view_of(App& app, std::string_view label) {
  auto it = app.views.find(label);
  // Null when no window has that label; callers turn null into a rejection.
  return it == app.views.end() ? nullptr : it->second.get();
}

// The call's argument object; a rejection text for anything else.
std::expected<const json*, std::string> args_of(const Invoke& inv, std::string_view command) {
  // A bytes payload fails here. A null one is treated as an empty object, so a call without
  // arguments behaves like one with {}.
  const json* args = std::get_if<json>(&inv.payload);
  if (!args) return std::unexpected("command " + std::string(command) + " expects a JSON object, not bytes");
  if (args->is_null()) {
    static const json empty = json::object();
    return &empty;
  }
  if (!args->is_object()) return std::unexpected("command " + std::string(command) + " expects a JSON object");
  return args;
}

// Rejects the call; the plugin has taken it.
bool refuse(Invoke& inv, const json& text) {
  reject(inv.responder, text);
  return true;
}

bool valid_event_name(std::string_view name) {
  // For example, "app:ready" and "files/opened_1" pass, while an empty name or "a b" fails.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::string, std::string> event_arg(const json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return std::unexpected(std::string("missing the event name"));
  std::string name = it->get<std::string>();
  if (!valid_event_name(name)) {
    return std::unexpected("invalid event name \"" + name +
                           "\": use letters, digits and the characters - / : _");
  }
  return name;
}

// None for every window; else the window label of an emit_to target.
std::expected<std::optional<std::string>, std::string> target_arg(const json& args) {
  auto it = args.find("target");
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  if (it->is_object()) {
    auto kind = it->find("kind");
    if (kind != it->end() && kind->is_string() && kind->get<std::string>() == "Any") {
      return std::optional<std::string>{};
    }
    auto label = it->find("label");
    if (label != it->end() && label->is_string()) return std::optional<std::string>(label->get<std::string>());
  }
  return std::unexpected(std::string("the target is neither a window label nor {kind, label}"));
}

// Handles listen, unlisten, emit and emit_to, and returns false for anything else. Each of these
// needs a valid event name before anything else is checked.
bool event_plugin(App& app, const std::string& command, Invoke& inv) {
  // The full command name, used only in the rejection text of args_of.
  const std::string name = "plugin:event|" + command;
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  auto args = args_of(inv, name);
  if (!args) return refuse(inv, json(args.error()));
  const json& a = **args;
  auto event = event_arg(a);
  if (!event) return refuse(inv, json(event.error()));

  if (command == "listen" || command == "unlisten") {
    View* view = view_of(app, inv.source.window_label);
    if (!view) return refuse(inv, json("the calling window has gone"));
    if (command == "listen") {
      auto handler = a.find("handler");
      if (handler == a.end() || !handler->is_number_unsigned()) {
        return refuse(inv, json("listen needs the page callback id as handler"));
      }
      // The counter is app-wide, so listener ids stay unique across every window.
      std::uint64_t id = app.next_page_listener++;
      // The pair stores the page's own callback id (`handler`) alongside the shell's id; dispatch
      // passes both back to the page.
      view->listeners.emplace(id, View::Listener{*event, handler->get<std::uint64_t>()});
      resolve(inv.responder, json(id));
    } else {
      auto id = a.find("eventId");
      // A missing, malformed or unknown id is ignored, and the call still resolves.
      if (id != a.end() && id->is_number_unsigned()) view->listeners.erase(id->get<std::uint64_t>());
      resolve(inv.responder, json());
    }
    return true;
  }
  // Page calls arrive on the main thread: the payload goes out from the call itself, uncopied.
  static const json kNoPayload;
  const auto payload_at = a.find("payload");
  const json& payload = payload_at == a.end() ? kNoPayload : *payload_at;
  if (command == "emit") {
    // Native listeners run synchronously before the page call resolves.
    dispatch_event(app, *event, payload, nullptr);
  } else {
    auto target = target_arg(a);
    if (!target) return refuse(inv, json(target.error()));
    // A null optional means every window, so emit_to with a null target acts like emit.
    dispatch_event(app, *event, payload, *target ? &**target : nullptr);
  }
  resolve(inv.responder, json());
  return true;
}

bool app_plugin(App& app, const std::string& command, Invoke& inv) {
  const Context& c = app.ctx;
  json value;
  if (command == "name") {
    // Falls back to the configured product name when the package name is empty.
    value = c.package.name.empty() ? c.config.product_name : c.package.name;
  } else if (command == "version") {
    value = to_string(c.package.version);
  } else if (command == "identifier") {
    value = c.config.identifier;
  } else if (command == "shell_version") {
    value = std::string(kShellVersion);
  } else if (command == "bundle_type") {
    value = nullptr;  // the program cannot tell how it was installed
  } else {
    return false;
  }
  resolve(inv.responder, value);
  return true;
}

// Logical sizes times the scale factor, so 800x600 at scale 2 becomes 1600x1200.
json size_json(int w, int h, int scale) { return json{{"width", w * scale}, {"height", h * scale}}; }
json point_json(int x, int y, int scale) { return json{{"x", x * scale}, {"y", y * scale}}; }

GdkWindowState state_of_window(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  // Before the window is realized there is no GdkWindow, and the state is empty, so minimized and
  // fullscreen read false.
  return g ? gdk_window_get_state(g) : GdkWindowState{};
}

// Answers one read-only query about the view's window. It returns nullopt for names it does not
// know, so its names have to stay in step with kQueries in window_plugin.
std::optional<json> window_query(const View& v, const std::string& command) {
  GtkWindow* w = v.window;
  GtkWidget* widget = GTK_WIDGET(w);
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* g = gtk_widget_get_window(widget);
  if (command == "title") {
    const char* t = gtk_window_get_title(w);
    return json(t ? t : "");
  }
  if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size_json(width, height, scale);
  }
  if (command == "outer_size" || command == "outer_position") {
    GdkRectangle frame{};
    // Frame extents need a realized window; before that, the position and size GTK holds stand in
    // for the frame.
    if (g) {
      gdk_window_get_frame_extents(g, &frame);
    } else {
      gtk_window_get_position(w, &frame.x, &frame.y);
      gtk_window_get_size(w, &frame.width, &frame.height);
    }
    return command == "outer_size" ? size_json(frame.width, frame.height, scale)
                                   : point_json(frame.x, frame.y, scale);
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    // Unrealized, the origin stays at 0,0.
    if (g) gdk_window_get_origin(g, &x, &y);
    return point_json(x, y, scale);
  }
  if (command == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (command == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(w)));
  if (command == "is_minimized") return json((state_of_window(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return json((state_of_window(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_focused") return json(static_cast<bool>(gtk_window_is_active(w)));
  if (command == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(w)));
  // Maximizable mirrors resizable, while is_minimizable below is always true.
  if (command == "is_resizable" || command == "is_maximizable") {
    return json(static_cast<bool>(gtk_window_get_resizable(w)));
  }
  if (command == "is_closable") return json(static_cast<bool>(gtk_window_get_deletable(w)));
  if (command == "is_minimizable") return json(true);
  // Read from the view's own field rather than from GTK.
  if (command == "is_always_on_top") return json(v.always_on_top);
  if (command == "is_enabled") return json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (command == "scale_factor") return json(static_cast<double>(scale));
  if (command == "theme") {
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Dark when GTK prefers a dark theme or the theme name contains "dark" in any case, as in
    // "Adwaita-Dark".
    return json(prefer_dark || name.find("dark") != name.npos ? "dark" : "light");
  }
  return std::nullopt;
}

// get_all_windows needs no target window. Every other query acts on the caller's window, or on the
// window named by a string `label` argument.
bool window_plugin(App& app, const std::string& command, Invoke& inv) {
  if (command == "get_all_windows") {
    json labels = json::array();
    for (const auto& [label, view] : app.views) labels.push_back(label);
    resolve(inv.responder, labels);
    return true;
  }
  std::string label = inv.source.window_label;
  if (const json* args = std::get_if<json>(&inv.payload); args && args->is_object()) {
    if (auto it = args->find("label"); it != args->end() && it->is_string()) label = it->get<std::string>();
  }
  View* view = view_of(app, label);
  static const char* const kQueries[] = {
      "title",        "inner_size",   "outer_size",    "inner_position", "outer_position",   "is_visible",
      "is_maximized", "is_minimized", "is_fullscreen", "is_focused",     "is_decorated",     "is_resizable",
      "is_closable",  "is_maximizable", "is_minimizable", "is_always_on_top", "is_enabled", "scale_factor",
      "theme"};
  // Checked before the window lookup, so an unknown command falls through as unknown even when the
  // label names no window.
  if (std::ranges::find(kQueries, command) == std::end(kQueries)) return false;
  if (!view) return refuse(inv, json("window not found: " + label));
  // Safe to dereference only because every name in kQueries has a branch in window_query.
  resolve(inv.responder, *window_query(*view, command));
  return true;
}

// `payload` is inserted as raw script text, so it must already be JSON, while the event name is
// escaped through dump_json. For example, targets {(7,3),(9,4)} become [[7,3],[9,4]], and callback
// 7 receives id 3.
std::string page_dispatch_script(const std::string& event, const std::string& payload,
                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& targets) {
  std::string list;
  for (const auto& [handler, id] : targets) {
    if (!list.empty()) list += ",";
    list += "[" + std::to_string(handler) + "," + std::to_string(id) + "]";
  }
  return "(function(){var i=window.__SHELL_INTERNALS__;if(!i)return;var e=" + dump_json(json(event)) +
         ";var p=" + payload + ";var t=[" + list +
         "];for(var k=0;k<t.length;k++)i.runCallback(t[k][0],{event:e,id:t[k][1],payload:p});})();";
}

}  // namespace

std::vector<Plugin> core_plugins() {
  return {
      Plugin{"event", {}, event_plugin},
      Plugin{"app", {}, app_plugin},
      Plugin{"window", {}, window_plugin},
  };
}

// Expects to run on the main thread: emit and emit_json_text post to it, and event_plugin calls it
// from a page call. A non-empty payload_text is used as the page payload instead of serializing
// `payload`.
void dispatch_event(App& app, std::string_view event, const json& payload, const std::string* target_label,
                    std::string payload_text) {
  std::vector<std::function<void(const json&)>> natives;
  {
    std::lock_guard g(app.listeners_lock);
    for (const auto& [id, l] : app.native_listeners) {
      if (l.event == event) natives.push_back(l.fn);
    }
  }
  for (auto& fn : natives) {
    // A failing listener is logged, and the remaining listeners still run.
    try {
      fn(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: a listener of \"%.*s\" failed: %s\n", static_cast<int>(event.size()), event.data(),
                   e.what());
    }
  }
  for (const auto& [label, view] : app.views) {
    if (target_label && *target_label != label) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    for (const auto& [id, l] : view->listeners) {
      if (l.event == event) targets.emplace_back(l.handler, id);
    }
    if (targets.empty()) continue;
    // The payload is serialized at most once, and only when some window has a matching listener;
    // the text is then reused for every later window.
    if (payload_text.empty()) payload_text = dump_json(payload);
    std::string script = page_dispatch_script(std::string(event), payload_text, targets);
    // No result callback is given, so a failing page script goes unreported here.
    webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void emit(App& app, std::string_view event, const json& payload) {
  // The event and payload are copied because the caller may return before the main thread runs
  // this; `app` is captured by reference and must still exist then.
  on_main([&app, e = std::string(event), p = payload] { dispatch_event(app, e, p, nullptr); });
}

std::expected<void, std::string> emit_json_text(App& app, std::string_view event, std::string json_text) {
  // The text goes into page script as it stands, so it has to be JSON and nothing more.
  json payload = json::parse(json_text, nullptr, false);
  if (payload.is_discarded()) return std::unexpected("the payload of \"" + std::string(event) + "\" is not JSON");
  // The checked text is passed on as payload_text, so dispatch does not serialize the parsed value
  // again.
  on_main([&app, e = std::string(event), p = std::move(payload), t = std::move(json_text)]() mutable {
    dispatch_event(app, e, p, nullptr, std::move(t));
  });
  return {};
}

ListenerId listen(App& app, std::string event, std::function<void(const json&)> fn) {
  std::lock_guard g(app.listeners_lock);
  // Ids come from a counter read under the same lock, so concurrent calls never share one.
  ListenerId id = app.next_native_listener++;
  app.native_listeners.emplace(id, NativeListener{std::move(event), std::move(fn)});
  return id;
}

void unlisten(App& app, ListenerId id) {
  std::lock_guard g(app.listeners_lock);
  // Erasing an unknown id does nothing.
  app.native_listeners.erase(id);
}

}  // namespace shell
