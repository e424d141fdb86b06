// The application shell: GTK windows with a WebKitGTK web view each, pages served
// from a compiled-in asset table, a command bridge between page and native code,
// plugins, managed state, events and a task runtime.
//
// Everything here is plain records and free functions. One application exists per
// process; `build` creates it and `run` hands the main thread to its event loop.
#pragma once

#include <shell/base.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace shell {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Configuration record

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
// "MAJOR.MINOR.PATCH[-pre][+build]"; an error text for anything else.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);

// Raw RGBA pixels, rows top to bottom.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AssetEntry {
  std::string_view key;                // "/index.html", "/assets/main-XXXX.js"
  std::span<const std::uint8_t> data;  // Brotli-compressed file
};
struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key (byte order)
};
// Exact, case-sensitive lookup of the stored (compressed) bytes.
std::optional<std::span<const std::uint8_t>> find_asset(const AssetTable& table, std::string_view key);

struct WindowConfig {
  std::string label = "main";
  bool create = true;                // created when the application starts running
  std::string url = "index.html";    // a page of the asset table, or an absolute URL
  std::string title;
  int width = 800, height = 600;     // inner size, logical pixels
  bool visible = true;
  bool centered = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool focus = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // none: the shell adds no policy of its own
  std::optional<std::string> dev_csp;
  bool isolation = false;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = false;        // window.__SHELL__ with event.listen and friends
};

struct BuildConfig {
  std::string dev_url;                 // development server; delivered builds never contact it
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  json plugins = json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---------------------------------------------------------------------------
// Permission set

struct GrantOrigin {
  bool local = true;
  std::string remote_pattern;          // glob over the page URL when !local
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> window_patterns;   // glob
  std::vector<std::string> webview_patterns;  // glob
  std::optional<std::size_t> scope;
};

struct PermissionSet {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::size_t, json> command_scopes;
  std::map<std::string, json> global_scopes;
  bool checks_own_commands = false;
};

// Who makes a page call.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  bool local = true;                   // the page was loaded from the application's own origin
  std::string url;                     // the page's URL
};

struct OwnCommand {};                                  // goes to the command handler
struct PluginCommand { std::string plugin, command; }; // goes to that plugin
using Route = std::variant<OwnCommand, PluginCommand>;

// The test of one page call: where it goes, or the rejection text.
std::expected<Route, std::string> check_permission(const PermissionSet& set, std::string_view name,
                                                   const CallSource& source);

// The shell's core default set ("core:default"), every key granted to local pages of
// `window_label`.
PermissionSet core_default_permissions(std::string_view window_label);

// The permissions a plugin defines: "allow-<command>" and "deny-<command>" (command
// with hyphens for underscores) for each of its commands, and named sets of
// permission references ("default": the plugin's default grant).
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};
struct PermissionManifest {
  std::vector<Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};
// The manifests of the core plugins ("core", "core:event", "core:app", ...) for the
// commands this shell implements; "core"'s "default" set lists every plugin's default.
std::map<std::string, PermissionManifest> core_permission_manifests();

// Everything the shell is built from.
struct Context {
  Config config;
  PackageInfo package;
  Image default_window_icon;
  std::optional<Image> tray_icon;
  PermissionSet permissions;
  AssetTable assets;
  std::map<std::string, PermissionManifest> permission_manifests;  // what `permissions` was resolved from
};

// A program's own constants, from which `make_context` builds its whole record.
struct ContextConstants {
  std::string product_name;            // also the package's name
  std::string version;                 // as `parse_semver` reads it
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool with_global_api = false;
  std::string dev_url;                 // empty: no development server
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  AssetTable assets;
  std::string authors;
  std::string description;
  std::string package_name;
  std::string granted_window;          // the core default set goes to its local pages
  bool with_permission_manifests = false;  // the core manifests kept beside the set
  Image default_window_icon;
};
// The record: no security policy of the shell's own and no isolation, no plugin
// settings, no tray icon. Fails only when the version does not parse.
std::expected<Context, std::string> make_context(ContextConstants constants);

// ---------------------------------------------------------------------------
// Page calls

// The argument object as JSON, or raw bytes when the page passed a buffer or array.
using Payload = std::variant<json, std::vector<std::uint8_t>>;

struct ReplyChannel;  // the page's pending promise
// Answers one page call once; usable from any thread; a reply whose page has gone is dropped.
struct Responder {
  std::shared_ptr<ReplyChannel> channel;
};
void resolve(const Responder& r, const json& value);
void reject(const Responder& r, const json& value);

struct App;

struct Invoke {
  std::string command;
  Payload payload;
  Responder responder;
  CallSource source;
  App* app = nullptr;
};

// Answers true when it has taken the call (and will answer it); false makes the shell
// reject the call with "Command {} not found".
using CommandHandler = std::function<bool(Invoke)>;

// ---------------------------------------------------------------------------
// Plugins

struct Plugin {
  std::string name;
  // Runs once while the application is built, before any window exists.
  std::function<std::expected<void, std::string>(App&, const Context&)> setup;
  // A granted "plugin:<name>|<command>" call; false makes the shell reject it with
  // "Command {} not found" (the command's name alone).
  std::function<bool(App&, const std::string& command, Invoke&)> handle;
};

// ---------------------------------------------------------------------------
// Builder, application, event loop

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

struct Builder {
  std::vector<Plugin> plugins;
  std::map<std::type_index, std::shared_ptr<void>> state;
  CommandHandler command_handler;      // default: knows no command
  SetupHook setup;
};

Builder default_builder();
void register_plugin(Builder& b, Plugin plugin);
// Managed state, once per type: false when a value of that type is already registered.
template <class T>
bool manage(Builder& b, std::shared_ptr<T> value) {
  return b.state.emplace(std::type_index(typeid(T)), std::move(value)).second;
}
void set_command_handler(Builder& b, CommandHandler handler);
void set_setup(Builder& b, SetupHook hook);

// Builds the application (plugins set up; GTK starts in `run`). The error names what failed.
std::expected<App*, std::string> build(Builder&& b, Context&& ctx);

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit } kind;
  int code = 0;
};
using RunHandler = std::function<void(App&, const RunEvent&)>;
// Creates the configured windows, runs the set-up hook, then the event loop. Never
// returns: the process exits with 0 when the last window closes, or with the code of
// an exit request.
[[noreturn]] void run(App& app, RunHandler handler);
// Ends the event loop; the process exits with `code`. Any thread. Once the loop has
// ended and can take no request, the shell's clean-up (tray icons removed, windows
// hidden) runs here and the process ends at once with `code`.
void request_exit(App& app, int code);

const Context& context(const App& app);
std::shared_ptr<void> state_of(App& app, std::type_index type);
template <class T>
std::shared_ptr<T> state(App& app) {
  return std::static_pointer_cast<T>(state_of(app, std::type_index(typeid(T))));
}

// Events: to every page (listeners of the event module) and to native listeners.
// Any thread; in call order for calls of one thread.
void emit(App& app, std::string_view event, const json& payload);
// The same with the payload already written as JSON text, which pages receive as it
// stands (native listeners get it parsed). An error when the text is not JSON.
std::expected<void, std::string> emit_json_text(App& app, std::string_view event, std::string json_text);
using ListenerId = std::uint64_t;
ListenerId listen(App& app, std::string event, std::function<void(const json&)> fn);
void unlisten(App& app, ListenerId id);

// Windows by label. Requests from other threads are carried to the main thread.
bool has_window(App& app, std::string_view label);
void show_window(App& app, std::string_view label);
void focus_window(App& app, std::string_view label);
void eval_script(App& app, std::string_view label, std::string script);
// Starts loading `url` in the window's web view; a missing window is ignored.
void navigate(App& app, std::string_view label, std::string url);
// A window built while the application runs. On the main thread it is built at once;
// from another thread the build is carried there and awaited. It shows outside pages
// only: every navigation to the app's own pages is refused in it.
std::expected<void, std::string> create_window(App& app, WindowConfig config);

// ---------------------------------------------------------------------------
// Images, menus and the tray icon

// A picture that owns its pixels: RGBA at 8 bits each, rows top to bottom.
struct DecodedImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
// PNG data to RGBA. A palette is expanded; the transparency chunk gives the alpha of
// the entries it covers and the others are opaque. The error is the decoder's text.
std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> data);

// Menus and tray icons belong to the main thread: create, use and drop them there.
struct MenuItem;
struct Menu;
struct Tray;

struct IconMenuItemSpec {
  std::string id;                          // the id its menu events carry
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // GTK syntax, "<Control>q"
  std::optional<DecodedImage> icon;
};
std::expected<std::shared_ptr<MenuItem>, std::string> icon_menu_item(App& app, IconMenuItemSpec spec);
std::expected<std::shared_ptr<Menu>, std::string> new_menu(App& app);
// Items show in the order they were appended.
std::expected<void, std::string> append(Menu& menu, const std::shared_ptr<MenuItem>& item);

struct MenuEvent {
  std::string id;
};
// Called on the main thread for every menu event of the application.
using MenuEventHandler = std::function<void(App&, MenuEvent)>;

struct TrayBuilder {
  std::string id;
  std::optional<DecodedImage> icon;
  std::shared_ptr<Menu> menu;              // opens on a left click as on a right one
  MenuEventHandler on_menu_event;
};
// Shows the icon in the notification area and adds the handler to the application's
// menu-event listeners; the shell holds the icon until the application ends. A
// failed build registers nothing.
std::expected<std::shared_ptr<Tray>, std::string> build_tray(App& app, TrayBuilder builder);

// ---------------------------------------------------------------------------
// Task runtime

// The shared multi-threaded runtime (one worker per processor).
void spawn(std::function<void()> task);
// The blocking pool (grows as needed).
void spawn_blocking(std::function<void()> task);
// Runs `fn` on the main thread (the GTK main loop).
void run_on_main(std::function<void()> fn);

// Runs `body` on a new thread named `name` (at most 15 bytes) with a stack of
// `stack_size` bytes, and waits for it to end. The error is the system error number
// when the thread cannot be started. For work too deep for the main thread's stack.
std::expected<void, int> run_on_sized_thread(const char* name, std::size_t stack_size,
                                             const std::function<void()>& body);
// Starts `body` on a new, unnamed, detached thread with a stack of `stack_size` bytes
// and returns at once: nobody waits for it. The error is the system error number when
// the thread cannot be started (`body` is then not run).
std::expected<void, int> start_sized_thread(std::size_t stack_size, std::function<void()> body);

}  // namespace shell
