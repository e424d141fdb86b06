// Menu items, menus and tray icons as the shell holds them (menu.cpp, tray.cpp).
#pragma once

#include "app_internal.hpp"

#include <gtk/gtk.h>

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

struct Tray {
  std::string id;
  GObject* indicator = nullptr;        // the AppIndicator
  GDBusConnection* session_bus = nullptr;  // none without a session bus (no tray host then)
  std::shared_ptr<Menu> menu;
  std::filesystem::path icon_folder;   // private folder with the icon file
};

// A new pixbuf on a copy of the pixels.
GdkPixbuf* pixbuf_of(const DecodedImage& image);
// An error unless the pixels fit the size.
std::expected<void, std::string> check_image(const DecodedImage& image, std::string_view what);

}  // namespace shell
