// Tray icons: a StatusNotifierItem through libayatana-appindicator, whose menu travels
// over D-Bus (dbusmenu). A left click opens that menu as a right click does: some hosts
// open it themselves, others call the item's Activate, which the library does not
// offer; the shell answers that call and pops the same menu up where the host says.
#include "menu_internal.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {
namespace {

// The notification area's host: whoever owns this name on the session bus.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Where the library puts an item: this and the indicator's id.
constexpr std::string_view kItemPathPrefix = "/org/ayatana/NotificationItem/";

// Icon folders are "shell-tray-" and six characters of g_dir_make_tmp; each holds the
// icon, named after the folder, and the lock file its process holds for its life.
constexpr std::string_view kFolderPrefix = "shell-tray-";
constexpr const char* kLockName = "lock";

// How long a host may take to register an item before the indicator is built anew.
constexpr guint kRegisterGraceSeconds = 5;
constexpr int kMaxRebuilds = 3;
// GDBus's default time-out for a call, which the indicator's registration call has,
// and some slack.
constexpr gint64 kRegisterCallTimeoutUs = 27 * G_USEC_PER_SEC;

bool is_icon_folder_name(std::string_view name) {
  if (name.size() != kFolderPrefix.size() + 6 || !name.starts_with(kFolderPrefix)) return false;
  return std::ranges::all_of(name.substr(kFolderPrefix.size()),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The indicator takes its icon as a file of an icon folder: the picture is written as
// PNG into a folder of our own (0700), named so that no theme icon can stand in for it.
// The folder's lock is taken before the picture is written, so that a folder with its
// picture in it is always either locked by its living process or left by an ended one.
struct WrittenIcon {
  std::filesystem::path folder;
  std::string name;
  int lock = -1;
};

std::expected<WrittenIcon, std::string> write_icon(const DecodedImage& image) {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("shell-tray-XXXXXX", &error);
  if (!made) {
    std::string text = std::string("cannot make a folder for the tray icon: ") + error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  WrittenIcon icon{made, std::filesystem::path(made).filename().string()};
  g_free(made);
  auto fail = [&icon](std::string text) {
    if (icon.lock >= 0) ::close(icon.lock);
    std::error_code ec;
    std::filesystem::remove_all(icon.folder, ec);
    return std::unexpected(std::move(text));
  };

  const std::string lock_path = (icon.folder / kLockName).string();
  icon.lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Blocking: a clean-up of another process may hold it for a moment.
  if (icon.lock < 0 || ::flock(icon.lock, LOCK_EX) != 0) {
    return fail(std::string("cannot lock the tray icon's folder: ") + std::strerror(errno));
  }

  GdkPixbuf* pixbuf = pixbuf_of(image);
  const std::string file = (icon.folder / (icon.name + ".png")).string();
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = std::string("cannot write the tray icon: ") + error->message;
    g_error_free(error);
    return fail(std::move(text));
  }
  return icon;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data);

AppIndicator* new_indicator(Tray& tray) {
  AppIndicator* indicator =
      app_indicator_new(tray.id.c_str(), tray.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray.icon_folder.empty()) {
    app_indicator_set_icon_theme_path(indicator, tray.icon_folder.c_str());
    app_indicator_set_icon_full(indicator, tray.icon_name.c_str(), nullptr);
  }
  app_indicator_set_menu(indicator, GTK_MENU(tray.menu->widget));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
  return indicator;
}

void drop_indicator(Tray& tray, bool for_a_new_one) {
  if (!tray.indicator) return;
  g_signal_handlers_disconnect_by_data(tray.indicator, &tray);
  // Passive first: the host drops the item before its objects leave the bus.
  app_indicator_set_status(APP_INDICATOR(tray.indicator), APP_INDICATOR_STATUS_PASSIVE);
  // An indicator that lost the race below keeps a reference on itself that nothing
  // releases; disposed, it leaves the bus's object paths to its successor all the same.
  if (for_a_new_one) g_object_run_dispose(tray.indicator);
  g_object_unref(tray.indicator);
  tray.indicator = nullptr;
}

// The host's left click, where the host says it was: the tray's menu at that point of
// the screen. GTK wants the event that opens a menu; a click seen by the host is none
// of ours, so it is made here.
void pop_up_menu(Tray& tray, int x, int y) {
  if (!tray.menu || !tray.menu->widget) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(root));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = event->button.x_root = x;
  event->button.y = event->button.y_root = y;
  event->button.button = 1;
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(tray.menu->widget), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         event);
  gdk_event_free(event);
}

// GTK gives a popup up when its pointer grab fails, leaving the user to click again;
// the host's click came once, so the shell tries again for a moment (ten times, 100 ms
// apart) until the menu is up.
void pop_up_menu_soon(std::weak_ptr<Tray> weak, int x, int y, int tries_left) {
  auto tray = weak.lock();
  if (!tray || !tray->menu || !tray->menu->widget) return;
  pop_up_menu(*tray, x, y);
  if (gtk_widget_get_visible(tray->menu->widget) || tries_left <= 0) return;
  struct Retry {
    std::weak_ptr<Tray> tray;
    int x, y, tries_left;
  };
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, +[](gpointer data) -> gboolean {
    const auto& r = *static_cast<Retry*>(data);
    pop_up_menu_soon(r.tray, r.x, r.y, r.tries_left);
    return G_SOURCE_REMOVE;
  }, new Retry{std::move(weak), x, y, tries_left - 1}, +[](gpointer data) { delete static_cast<Retry*>(data); });
}

bool is_registration_of(GDBusMessage* message, const std::string& item_path) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kWatcherName) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") != 0) {
    return false;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) return false;
  const gchar* service = nullptr;
  g_variant_get(body, "(&s)", &service);
  return item_path == service;
}

// Runs on GDBus's worker thread for every message of the connection. It notes the
// indicator's registration call until the host answers it, and answers the host's
// Activate there, leaving the menu to the main thread.
GDBusMessage* on_bus_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                             gpointer data) {
  auto& watch = *static_cast<TrayBusWatch*>(data);
  if (!incoming) {
    if (is_registration_of(message, watch.item_path)) {
      watch.registration_sent.store(g_get_monotonic_time());
      watch.registration_serial.store(g_dbus_message_get_serial(message));
    }
    return message;
  }
  const auto type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) {
    guint32 awaited = g_dbus_message_get_reply_serial(message);
    if (awaited != 0) watch.registration_serial.compare_exchange_strong(awaited, 0);
    return message;
  }
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), watch.item_path.c_str()) != 0) {
    return message;
  }
  gint32 x = 0, y = 0;
  GVariant* body = g_dbus_message_get_body(message);
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)"))) g_variant_get(body, "(ii)", &x, &y);
  if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  run_on_main([tray = watch.tray, x, y] { pop_up_menu_soon(tray, x, y, 10); });
  return nullptr;
}

void free_bus_watch(gpointer data) { delete static_cast<TrayBusWatch*>(data); }

// The library's object path for an indicator: its id with every character but letters,
// digits and '_' made '_'.
std::string item_path_of(const std::string& id) {
  std::string path(kItemPathPrefix);
  for (char c : id) path += std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ? c : '_';
  return path;
}

void stop_register_timer(Tray& tray) {
  if (tray.register_timer) g_source_remove(tray.register_timer);
  tray.register_timer = 0;
}

// The indicator asks the bus for its own connection and for the host at the same time,
// and both answers come through GLib's worker threads in no fixed order. When the
// host's answer is handled first, the indicator makes its proxy for the host without a
// connection ("g_dbus_proxy_new: assertion ... failed") and never registers, nor does
// it try again unless the host itself goes and comes back; the library offers no way
// to order the two or to wait for its connection. So an item that a present host has
// not registered within the grace time is built anew, a few times at most: each new
// indicator runs the same race, which it loses only rarely.
gboolean on_register_timeout(gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  tray.register_timer = 0;
  if (!tray.host_present || tray.registered || tray.rebuilds >= kMaxRebuilds) return G_SOURCE_REMOVE;
  // A host that is only slow holds the indicator's registration call and will answer
  // it: nothing was lost, and the library's answer handler still holds the indicator,
  // so disposed now it would be disposed a second time when the answer comes. Past
  // the call's time-out the handler has had its error and let go.
  if (tray.bus_watch && tray.bus_watch->registration_serial.load() != 0 &&
      g_get_monotonic_time() - tray.bus_watch->registration_sent.load() < kRegisterCallTimeoutUs) {
    tray.register_timer = g_timeout_add_seconds(kRegisterGraceSeconds, on_register_timeout, &tray);
    return G_SOURCE_REMOVE;
  }
  ++tray.rebuilds;
  drop_indicator(tray, true);
  tray.indicator = G_OBJECT(new_indicator(tray));
  tray.register_timer = g_timeout_add_seconds(kRegisterGraceSeconds, on_register_timeout, &tray);
  return G_SOURCE_REMOVE;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  tray.registered = connected;
  if (connected) stop_register_timer(tray);
}

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  tray.host_present = true;
  tray.told_host_missing = false;
  if (!tray.registered && !tray.register_timer) {
    tray.register_timer = g_timeout_add_seconds(kRegisterGraceSeconds, on_register_timeout, &tray);
  }
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  tray.host_present = false;
  stop_register_timer(tray);
  // The indicator waits for a host by itself; the user should know why nothing shows.
  if (!tray.told_host_missing) {
    tray.told_host_missing = true;
    std::fprintf(stderr,
                 "The notification area's host is missing (no %s on the session bus); the tray icon appears "
                 "when one starts.\n",
                 kWatcherName);
    std::fflush(stderr);
  }
}

// The icon folder of an ended process: ours, a real folder, a picture in it, and a
// lock that nobody holds. Folders without a lock file are not ours to judge.
void remove_if_left(int tmp, const char* name) {
  struct stat st {};
  if (::fstatat(tmp, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  const int folder = ::openat(tmp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  const int lock = ::openat(folder, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const std::string picture = std::string(name) + ".png";
  // A folder being made holds no picture yet: its lock may still be on its way.
  if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::faccessat(folder, picture.c_str(), F_OK, 0) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_get_tmp_dir()) / name, ec);
  }
  if (lock >= 0) ::close(lock);
  ::close(folder);
}

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> build_tray(App& app, TrayBuilder builder) {
  if (!on_main_thread()) return std::unexpected(std::string("a tray icon must be made on the main thread"));
  if (!gdk_display_get_default()) return std::unexpected(std::string("a tray icon needs a display; GTK has not started"));
  if (builder.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
  if (std::ranges::any_of(app.trays, [&](const auto& t) { return t->id == builder.id; })) {
    return std::unexpected("a tray icon with the id \"" + builder.id + "\" already exists");
  }
  if (builder.icon) {
    if (auto ok = check_image(*builder.icon, "tray icon \"" + builder.id + "\""); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (!builder.menu) {
    auto empty = new_menu(app);
    if (!empty) return std::unexpected(empty.error());
    builder.menu = *empty;
  }

  auto tray = std::make_shared<Tray>();
  tray->id = builder.id;
  tray->menu = builder.menu;
  if (builder.icon) {
    auto written = write_icon(*builder.icon);
    if (!written) return std::unexpected(written.error());
    tray->icon_folder = written->folder;
    tray->icon_name = written->name;
    std::lock_guard g(app.tray_folders_lock);
    app.tray_folders.push_back({tray->icon_folder.string(), written->lock});
    // Without a host the indicator shows its own icon, which looks the folder up in the
    // default icon theme's search path and reads past the end of that list when the
    // folder is not in it yet. In it from the start, the folder is always found there.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_folder.c_str());
  }

  // A connection of our own, before the indicator's: it narrows the race above, and
  // without one there can be no host at all.
  GError* error = nullptr;
  tray->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!tray->session_bus) {
    std::fprintf(stderr, "The notification area's host is missing (no session bus: %s); the tray icon appears "
                 "only in a session with one.\n", error->message);
    std::fflush(stderr);
    g_error_free(error);
  }

  tray->indicator = G_OBJECT(new_indicator(*tray));
  if (tray->session_bus) {
    tray->host_watch = g_bus_watch_name_on_connection(tray->session_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                      on_host_appeared, on_host_vanished, tray.get(), nullptr);
    // The indicator's own connection is the same shared one.
    tray->bus_watch = new TrayBusWatch{item_path_of(tray->id), tray};
    tray->bus_filter = g_dbus_connection_add_filter(tray->session_bus, on_bus_message, tray->bus_watch, free_bus_watch);
  }

  app.trays.push_back(tray);
  if (builder.on_menu_event) app.menu_listeners.push_back(std::move(builder.on_menu_event));
  return tray;
}

void remove_trays(App& app) {
  std::vector<std::shared_ptr<Tray>> trays = std::move(app.trays);
  app.trays.clear();
  for (auto& tray : trays) {
    if (tray->host_watch) g_bus_unwatch_name(tray->host_watch);
    tray->host_watch = 0;
    if (tray->bus_filter) g_dbus_connection_remove_filter(tray->session_bus, tray->bus_filter);
    tray->bus_filter = 0;
    tray->bus_watch = nullptr;
    stop_register_timer(*tray);
    drop_indicator(*tray, false);
    if (tray->session_bus) g_object_unref(tray->session_bus);
    tray->session_bus = nullptr;
  }
  remove_tray_folders(app);
}

void remove_tray_folders(App& app) {
  std::lock_guard g(app.tray_folders_lock);
  for (const auto& folder : app.tray_folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder.path, ec);
    if (folder.lock >= 0) ::close(folder.lock);
  }
  app.tray_folders.clear();
}

void remove_left_tray_folders() {
  const int tmp = ::open(g_get_tmp_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) return;
  DIR* dir = ::fdopendir(::dup(tmp));
  if (dir) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (is_icon_folder_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const auto& name : names) remove_if_left(tmp, name.c_str());
  }
  ::close(tmp);
}

}  // namespace shell
