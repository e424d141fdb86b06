// The application record and the pieces shared by the shell's own source files.
#pragma once

#include <shell/shell.hpp>

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {

// One window with its web view. Main thread only.
struct View {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool app_page = true;            // a configured window opened on a page of the app's own
  std::string committed_uri;       // of the page that can send calls now
  bool always_on_top = false;      // GTK has no getter for the keep-above hint
  std::uint64_t generation = 1;    // bumped when a new page is committed
  std::uint64_t next_call = 1;
  std::map<std::uint64_t, WebKitScriptMessageReply*> pending;  // calls awaiting an answer
  // Event listeners of the current page by listener id.
  struct Listener {
    std::string event;
    std::uint64_t handler;  // the page's callback id
  };
  std::map<std::uint64_t, Listener> listeners;
};

struct NativeListener {
  std::string event;
  std::function<void(const json&)> fn;
};

struct App {
  Context ctx;
  std::vector<Plugin> plugins;
  std::map<std::type_index, std::shared_ptr<void>> state;
  CommandHandler command_handler;
  SetupHook setup;
  RunHandler run_handler;

  std::string invoke_key;           // per launch, baked into the bridge script
  WebKitWebContext* web_context = nullptr;
  bool automation = false;          // started by WebKitWebDriver
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;  // main thread only
  std::mutex labels_lock;           // the window labels, for queries from any thread
  std::vector<std::string> labels;
  std::uint64_t next_page_listener = 1;
  bool running = false;             // gtk_main entered
  JSCContext* reply_context = nullptr;  // makes the values that answer page calls

  std::mutex listeners_lock;
  std::map<ListenerId, NativeListener> native_listeners;
  ListenerId next_native_listener = 1;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> loop_ended{false};  // past gtk_main: queued requests are never taken

  // Menus and tray icons (tray/menu.cpp, tray/tray.cpp); main thread only.
  std::vector<MenuEventHandler> menu_listeners;
  std::vector<std::shared_ptr<Tray>> trays;
  std::mutex tray_folders_lock;         // the icon folders, for a clean-up from any thread
  struct TrayFolder {
    std::string path;
    int lock = -1;                      // the folder's lock file, held while the process lives
  };
  std::vector<TrayFolder> tray_folders;
};

// Main-thread helpers (runtime/runtime.cpp).
bool on_main_thread();
void mark_main_thread();
// Runs `fn` at once when called on the main thread, else queues it there.
void on_main(std::function<void()> fn);

// Ends the event loop once (app.cpp); main thread.
void end_event_loop(App& app, int code, bool requested);
// Ends the process with `code` at once, after the sanitizers' leak check (app.cpp).
[[noreturn]] void leave_process(int code);
// SIGTERM, SIGINT and SIGHUP end the event loop with 128 + the signal; the loss of the
// X display ends the process with 1 after removing the tray icons' files (ending.cpp).
void end_cleanly_on_signals_and_display_loss(App& app);
// The clean-up before the process ends: tray icons removed, windows hidden. Off the
// main thread only what is safe there: the tray icons' files.
void clean_up_before_exit(App& app);

// Menus and tray icons (tray/menu.cpp, tray/tray.cpp).
void dispatch_menu_event(App& app, const std::string& id);
void remove_trays(App& app);        // main thread
void remove_tray_folders(App& app); // any thread
// Removes the icon folders that ended processes left in the temporary folder (a
// process that ends at once, as an update's apply does, takes no clean-up with it).
void remove_left_tray_folders();

// Window and web view (windows/window.cpp).
std::expected<void, std::string> setup_web_context(App& app);
// `configured`: one of the configuration's windows, built at start. Only such a window,
// opened on a page of the app's own, shows the app's pages; every other window shows
// outside pages only.
std::expected<void, std::string> open_window(App& app, const WindowConfig& config, bool configured);
std::string page_uri(const View& view);
bool page_is_local(const View& view);
// Drops every reply of the view's current page: the page has gone.
void forget_page(View& view);

// Downloads (windows/downloads.cpp): no page saves a file; each download is refused
// with a line on standard error.
void refuse_downloads(App& app);

// Bridge (bridge/bridge.cpp).
std::string make_invoke_key();
std::string bridge_script(const App& app);
void attach_bridge(App& app, View& view);

// Core plugins (bridge/plugins_core.cpp).
std::vector<Plugin> core_plugins();
// `payload_text` is the page's copy of the payload; empty: written from `payload`.
void dispatch_event(App& app, std::string_view event, const json& payload,
                    const std::string* target_label, std::string payload_text = {});

// Replies: JSON text of the page's envelope.
void answer(const Responder& r, bool ok, const json& value);

// A JSON text that never throws on invalid UTF-8.
std::string dump_json(const json& value);

}  // namespace shell
