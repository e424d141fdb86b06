// Windows, their web views, the web context and the app's own URI scheme.
#include "asset_server.hpp"

#include "app/app_internal.hpp"
#include "bluetooth/bluetooth.hpp"

#include <shell/log.hpp>

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace shell {
namespace {

// $NAME when it is an absolute path, else $HOME/<fallback>.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name); v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return std::unexpected(std::string("neither ") + name + " nor HOME is an absolute path");
  }
  return std::filesystem::path(home) / fallback;
}

bool valid_identifier(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == id.npos && id.find('\0') == id.npos;
}

bool uri_is_app(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool local = scheme && std::string_view(scheme) == kAppScheme && host && std::string_view(host) == "localhost" &&
               g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return local;
}

// Scheme, host and port: what decides whether two URIs share an origin.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const App& app = *static_cast<const App*>(data);
  AssetResponse r = serve_asset(app.ctx.assets, kAppOrigin, webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", r.allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The view that a WebDriver session drives: the first window's own.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  App& app = *static_cast<App*>(data);
  for (const auto& w : app.ctx.config.app.windows) {
    if (auto it = app.views.find(w.label); it != app.views.end()) return it->second->webview;
  }
  return app.views.empty() ? nullptr : app.views.begin()->second->webview;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  App& app = *static_cast<App*>(data);
  const std::string& name = app.ctx.package.name.empty() ? app.ctx.config.product_name : app.ctx.package.name;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, name.c_str());
  const SemVer& v = app.ctx.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  log::record(log::Level::Info, "shell", "automation session started");
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

struct ViewLink {
  App* app;
  View* view;
};

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  View& view = *static_cast<ViewLink*>(data)->view;
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(webview);
    log::record(log::Level::Debug, "shell", "window \"" + view.label + "\" loaded " + (uri ? uri : ""));
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  forget_page(view);
  const char* uri = webkit_web_view_get_uri(webview);
  view.committed_uri = uri ? uri : "";
}

// Same-document navigations keep the origin; follow their URL but never take a
// provisional load's URL before it commits.
void on_uri_changed(WebKitWebView* webview, GParamSpec*, gpointer data) {
  View& view = *static_cast<ViewLink*>(data)->view;
  const char* uri = webkit_web_view_get_uri(webview);
  if (uri && !view.committed_uri.empty() && origin_of(uri) == origin_of(view.committed_uri.c_str())) {
    view.committed_uri = uri;
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  View& view = *static_cast<ViewLink*>(data)->view;
  std::fprintf(stderr, "shell: the page of window \"%s\" has ended unexpectedly\n", view.label.c_str());
  forget_page(view);
}

// A window opened on the app's own pages stays on that origin; every other window
// shows outside pages only, never one of the app's (the app's scheme serves its start
// page at any address of it).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  View& view = *static_cast<ViewLink*>(data)->view;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  if (view.app_page) {
    if (uri_is_app(uri) || target == "about:blank" || target == "about:srcdoc") return FALSE;
    std::fprintf(stderr, "shell: window \"%s\" may not leave the app's own pages; refused %s\n",
                 view.label.c_str(), uri ? uri : "");
  } else {
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    if (!scheme || std::string_view(scheme) != kAppScheme) return FALSE;
    std::fprintf(stderr, "shell: window \"%s\" shows outside pages only; refused %s\n", view.label.c_str(), uri);
  }
  log::record(log::Level::Warn, "shell", "navigation refused: " + std::string(target));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_view_close(WebKitWebView*, gpointer data) {
  View& view = *static_cast<ViewLink*>(data)->view;
  if (view.window) gtk_widget_destroy(GTK_WIDGET(view.window));
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  App& app = *link->app;
  View& view = *link->view;
  g_signal_handlers_disconnect_by_data(view.webview, link);
  forget_page(view);
  view.window = nullptr;
  {
    std::lock_guard g(app.labels_lock);
    std::erase(app.labels, view.label);
  }
  if (view.content) g_object_unref(view.content);
  view.content = nullptr;
  std::string label = view.label;
  app.views.erase(label);  // the View is gone from here on
  delete link;
  if (app.views.empty()) end_event_loop(app, 0, false);
}

std::string start_uri(const std::string& url) {
  // An absolute URL ("https://...", "about:blank", "data:...") is taken as it stands.
  if (url.find("://") != url.npos || g_uri_peek_scheme(url.c_str()) != nullptr) return url;
  std::string_view page = url;
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (page == "index.html") page = "";
  return std::string(kAppOrigin) + "/" + std::string(page);
}

View* find_view(App& app, std::string_view label) {
  auto it = app.views.find(label);
  return it == app.views.end() ? nullptr : it->second.get();
}

}  // namespace

std::expected<void, std::string> setup_web_context(App& app) {
  const std::string& id = app.ctx.config.identifier;
  if (!valid_identifier(id)) {
    return std::unexpected("the identifier \"" + id + "\" cannot name a folder");
  }
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  const std::string data_dir = (*data / id).string();
  const std::string cache_dir = (*cache / id).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  app.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(app.web_context, std::string(kAppScheme).c_str(), on_app_request, &app,
                                         nullptr);
  refuse_downloads(app);

  // Only WebKitWebDriver starting us turns automation on; it announces itself this way.
  app.automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (app.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  const Image& icon = app.ctx.default_window_icon;
  if (icon.width > 0 && icon.height > 0) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  return {};
}

std::expected<void, std::string> open_window(App& app, const WindowConfig& config, bool configured) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (app.views.contains(config.label)) {
    return std::unexpected("a window labelled \"" + config.label + "\" already exists");
  }
  if (config.width <= 0 || config.height <= 0) {
    return std::unexpected("window \"" + config.label + "\" has no size");
  }
  auto view = std::make_shared<View>();
  view->label = config.label;
  const std::string uri = start_uri(config.url);
  view->app_page = configured && uri_is_app(uri.c_str());
  view->always_on_top = config.always_on_top;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view->window = window;
  if (!config.title.empty()) gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  view->content = webkit_user_content_manager_new();
  view->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                               "user-content-manager", view->content,
                                               "is-controlled-by-automation", app.automation ? TRUE : FALSE,
                                               nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->webview));

  auto* link = new ViewLink{&app, view.get()};
  g_signal_connect(view->webview, "load-changed", G_CALLBACK(on_load_changed), link);
  g_signal_connect(view->webview, "notify::uri", G_CALLBACK(on_uri_changed), link);
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_signal_connect(view->webview, "close", G_CALLBACK(on_view_close), link);
  g_signal_connect(view->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), link);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), link);

  View* raw = view.get();
  app.views.emplace(config.label, view);
  {
    std::lock_guard g(app.labels_lock);
    app.labels.push_back(config.label);
  }
  attach_bridge(app, *raw);
  bluetooth::attach(raw->webview, raw->content, window, app.invoke_key, [weak = std::weak_ptr<View>(view)] {
    auto v = weak.lock();
    return v && page_is_local(*v);
  });

  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  webkit_web_view_load_uri(raw->webview, uri.c_str());
  gtk_widget_show(GTK_WIDGET(raw->webview));
  if (config.visible) gtk_widget_show(GTK_WIDGET(window));
  log::record(log::Level::Info, "shell", "window \"" + config.label + "\" created");
  return {};
}

std::string page_uri(const View& view) { return view.committed_uri; }

bool page_is_local(const View& view) { return uri_is_app(view.committed_uri.c_str()); }

void forget_page(View& view) {
  ++view.generation;
  for (auto& [id, reply] : view.pending) webkit_script_message_reply_unref(reply);
  view.pending.clear();
  view.listeners.clear();
}

bool has_window(App& app, std::string_view label) {
  std::lock_guard g(app.labels_lock);
  return std::ranges::find(app.labels, label) != app.labels.end();
}

void show_window(App& app, std::string_view label) {
  on_main([&app, l = std::string(label)] {
    if (View* v = find_view(app, l)) gtk_widget_show(GTK_WIDGET(v->window));
  });
}

void focus_window(App& app, std::string_view label) {
  on_main([&app, l = std::string(label)] {
    if (View* v = find_view(app, l)) gtk_window_present(v->window);
  });
}

void eval_script(App& app, std::string_view label, std::string script) {
  on_main([&app, l = std::string(label), s = std::move(script)] {
    if (View* v = find_view(app, l)) {
      webkit_web_view_evaluate_javascript(v->webview, s.c_str(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

void navigate(App& app, std::string_view label, std::string url) {
  on_main([&app, l = std::string(label), u = std::move(url)] {
    if (View* v = find_view(app, l)) webkit_web_view_load_uri(v->webview, u.c_str());
  });
}

std::expected<void, std::string> create_window(App& app, WindowConfig config) {
  if (on_main_thread()) {
    if (!app.web_context) return std::unexpected(std::string("windows are built once the application runs"));
    return open_window(app, config, false);
  }
  if (app.loop_ended.load()) return std::unexpected(std::string("the application has ended"));
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  run_on_main([&app, done, c = std::move(config)] {
    if (!app.web_context) {
      done->set_value(std::unexpected(std::string("windows are built once the application runs")));
      return;
    }
    done->set_value(open_window(app, c, false));
  });
  return result.get();
}

}  // namespace shell
