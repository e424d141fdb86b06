// Tray icons: a StatusNotifierItem through libayatana-appindicator, whose menu travels
// over D-Bus (dbusmenu). The host opens that menu on a left click as on a right one;
// the item offers no activation of its own, so there is nothing to switch on here.
#include "menu_internal.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <system_error>

namespace shell {
namespace {

// The indicator takes its icon as a file of an icon folder: the picture is written as
// PNG into a folder of our own (0700), named so that no theme icon can stand in for it.
std::expected<std::pair<std::filesystem::path, std::string>, std::string> write_icon(const DecodedImage& image) {
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("shell-tray-XXXXXX", &error);
  if (!folder) {
    std::string text = std::string("cannot make a folder for the tray icon: ") + error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  std::filesystem::path path(folder);
  g_free(folder);
  std::string name = path.filename().string();
  GdkPixbuf* pixbuf = pixbuf_of(image);
  const std::string file = (path / (name + ".png")).string();
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = std::string("cannot write the tray icon: ") + error->message;
    g_error_free(error);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return std::unexpected(text);
  }
  return std::pair{path, name};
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
  std::string icon_name;
  if (builder.icon) {
    auto written = write_icon(*builder.icon);
    if (!written) return std::unexpected(written.error());
    tray->icon_folder = written->first;
    icon_name = written->second;
    std::lock_guard g(app.tray_folders_lock);
    app.tray_folders.push_back(tray->icon_folder.string());
    // Without a host the indicator shows its own icon, which looks the folder up in the
    // default icon theme's search path and reads past the end of that list when the
    // folder is not in it yet. In it from the start, the folder is always found there.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_folder.c_str());
  }

  // The indicator connects to the session bus and watches for the tray host at once;
  // when the host's answer comes before the connection, it never shows the icon. A
  // connection made beforehand is always there first.
  tray->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  AppIndicator* indicator =
      app_indicator_new(tray->id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->icon_folder.empty()) {
    app_indicator_set_icon_theme_path(indicator, tray->icon_folder.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), nullptr);
  }
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu->widget));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator = G_OBJECT(indicator);

  app.trays.push_back(tray);
  if (builder.on_menu_event) app.menu_listeners.push_back(std::move(builder.on_menu_event));
  return tray;
}

void remove_trays(App& app) {
  std::vector<std::shared_ptr<Tray>> trays = std::move(app.trays);
  app.trays.clear();
  for (auto& tray : trays) {
    if (!tray->indicator) continue;
    // Passive first: the host drops the item before its objects leave the bus.
    app_indicator_set_status(APP_INDICATOR(tray->indicator), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray->indicator);
    tray->indicator = nullptr;
    if (tray->session_bus) g_object_unref(tray->session_bus);
    tray->session_bus = nullptr;
  }
  remove_tray_folders(app);
}

void remove_tray_folders(App& app) {
  std::lock_guard g(app.tray_folders_lock);
  for (const auto& folder : app.tray_folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  app.tray_folders.clear();
}

}  // namespace shell
