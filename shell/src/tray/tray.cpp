// Tray icons: a StatusNotifierItem through libayatana-appindicator, whose menu travels
// over D-Bus (dbusmenu). The host opens that menu on a left click as on a right one;
// the item offers no activation of its own, so there is nothing to switch on here.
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

// Icon folders are "shell-tray-" and six characters of g_dir_make_tmp; each holds the
// icon, named after the folder, and the lock file its process holds for its life.
constexpr std::string_view kFolderPrefix = "shell-tray-";
constexpr const char* kLockName = "lock";

// How long a host may take to register an item before the indicator is built anew.
constexpr guint kRegisterGraceSeconds = 5;
constexpr int kMaxRebuilds = 3;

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
