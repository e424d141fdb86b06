// Menu items, menus and tray icons as the shell holds them (menu.cpp, tray.cpp).
#pragma once

#include "app/app_internal.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>

namespace shell {

// Each holds one reference on its GTK widget; dropped on the main thread.
struct MenuItem {
  std::string id;
  GtkWidget* widget = nullptr;
  ~MenuItem();
};

struct Menu {
  GtkWidget* widget = nullptr;
  std::vector<std::shared_ptr<MenuItem>> items;
  ~Menu();
};

struct Tray;
struct TrayBusWatch {
  std::string item_path;
  std::weak_ptr<Tray> tray;
  std::atomic<guint32> registration_serial{0};  // of the call that awaits the host's answer
  std::atomic<gint64> registration_sent{0};     // when it was sent (monotonic microseconds)
};

struct Tray {
  std::string id;
  GObject* indicator = nullptr;        // the AppIndicator
  GDBusConnection* session_bus = nullptr;  // none without a session bus (no tray host then)
  std::shared_ptr<Menu> menu;
  std::filesystem::path icon_folder;   // private folder with the icon file
  std::string icon_name;               // the icon file's name without ".png"
  // The host (StatusNotifierWatcher) as the shell's own watch of its name sees it, and
  // the item as the indicator reports it; main thread only.
  guint host_watch = 0;
  // The session bus as seen for this item from GDBus's worker thread: the host's calls
  // of Activate, and the indicator's registration call while it awaits its answer.
  guint bus_filter = 0;
  TrayBusWatch* bus_watch = nullptr;   // the filter's, until the filter is removed
  bool host_present = false;
  bool told_host_missing = false;
  bool registered = false;
  guint register_timer = 0;            // the grace time for a registration, while it runs
  int rebuilds = 0;
};

// A new pixbuf on a copy of the pixels.
GdkPixbuf* pixbuf_of(const DecodedImage& image);
// An error unless the pixels fit the size.
std::expected<void, std::string> check_image(const DecodedImage& image, std::string_view what);

}  // namespace shell
