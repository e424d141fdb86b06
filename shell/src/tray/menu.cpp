// Menus of icon items, and the application's menu events.
//
// Items are GtkImageMenuItems: of GTK's menu items only their image travels with the
// menu when a tray host shows it over D-Bus (an image packed beside a label does not).
#include "menu_internal.hpp"

#include "app/app_internal.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>

namespace shell {
namespace {

// An empty success only on the main thread with a default GDK display; otherwise an error naming
// what was to be made, such as "a menu must be made on the main thread".
std::expected<void, std::string> check_main_thread(std::string_view what) {
  if (!on_main_thread()) return std::unexpected(std::string(what) + " must be made on the main thread");
  if (!gdk_display_get_default()) return std::unexpected(std::string(what) + " needs a display; GTK has not started");
  return {};
}

// The data of one item's "activate" handler: the app whose listeners hear the click, and the
// item's id. It is allocated when the signal is connected and deleted by free_item_link when that
// connection is destroyed.
struct ItemLink {
  App* app;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<ItemLink*>(data);
  dispatch_menu_event(*link->app, link->id);
}

void free_item_link(gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }

}  // namespace

// Releases the reference taken by g_object_ref_sink in icon_menu_item; a menu that holds the
// widget as a child keeps it alive past this.
MenuItem::~MenuItem() {
  if (widget) g_object_unref(widget);
}

Menu::~Menu() {
  if (widget) g_object_unref(widget);
}

// The GBytes holds its own copy of the pixels and the pixbuf keeps a reference on it, so unreffing
// it here leaves the pixbuf valid; rows are width*4 bytes with alpha.
GdkPixbuf* pixbuf_of(const DecodedImage& image) {
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);
  return pixbuf;
}

// Sides must be 1 to 32767, which keeps the int casts in pixbuf_of in range, and the buffer
// exactly width*height*4 bytes: a 16x16 icon needs 1024.
std::expected<void, std::string> check_image(const DecodedImage& image, std::string_view what) {
  if (image.width == 0 || image.height == 0 || image.width > 0x7fff || image.height > 0x7fff ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(std::string(what) + ": " + std::to_string(image.width) + "x" +
                           std::to_string(image.height) + " is no picture of " + std::to_string(image.rgba.size()) +
                           " bytes of RGBA");
  }
  return {};
}

std::expected<std::shared_ptr<MenuItem>, std::string> icon_menu_item(App& app, IconMenuItemSpec spec) {
  if (auto ok = check_main_thread("a menu item"); !ok) return std::unexpected(ok.error());
  if (spec.icon) {
    if (auto ok = check_image(*spec.icon, "menu item \"" + spec.id + "\" icon"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Without an accelerator the key stays 0; gtk_accelerator_parse also leaves it 0 for a string it
  // cannot parse, so "<Control>q" passes and a typo is refused.
  guint key = 0;
  GdkModifierType mods{};
  if (spec.accelerator) {
    gtk_accelerator_parse(spec.accelerator->c_str(), &key, &mods);
    if (key == 0) {
      return std::unexpected("menu item \"" + spec.id + "\": \"" + *spec.accelerator + "\" is no accelerator");
    }
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_label(spec.text.c_str());
  if (spec.icon) {
    GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    // The GtkImage holds its own reference on the pixbuf.
    g_object_unref(pixbuf);
    // Showing the item does not show this child, so it is shown here.
    gtk_widget_show(image);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (key != 0) {
    // The item's child is its accel label; this only displays the shortcut and binds no key.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
  }
  gtk_widget_set_sensitive(widget, spec.enabled);
  gtk_widget_show(widget);
  // Sinks the floating reference, so the MenuItem owns one that ~MenuItem releases whether or not
  // a menu holds the widget.
  g_object_ref_sink(widget);

  // The link takes its copy of the id here, before spec.id is moved into the item below.
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemLink{&app, spec.id},
                        free_item_link, GConnectFlags{});
  auto item = std::make_shared<MenuItem>();
  item->id = std::move(spec.id);
  item->widget = widget;
  return item;
}

std::expected<std::shared_ptr<Menu>, std::string> new_menu(App&) {
  if (auto ok = check_main_thread("a menu"); !ok) return std::unexpected(ok.error());
  auto menu = std::make_shared<Menu>();
  menu->widget = gtk_menu_new();
  g_object_ref_sink(menu->widget);
  return menu;
}

std::expected<void, std::string> append(Menu& menu, const std::shared_ptr<MenuItem>& item) {
  if (auto ok = check_main_thread("a menu entry"); !ok) return std::unexpected(ok.error());
  if (!item || !item->widget) return std::unexpected(std::string("no menu item to append"));
  // A widget has a single parent, so an item already in this or any other menu is refused.
  if (gtk_widget_get_parent(item->widget)) {
    return std::unexpected("menu item \"" + item->id + "\" is already in a menu");
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu.widget), item->widget);
  menu.items.push_back(item);
  return {};
}

// Every listener gets a MenuEvent with the id, in the order they were added; one that throws a
// std::exception is reported on stderr and the rest still run.
void dispatch_menu_event(App& app, const std::string& id) {
  // A copy: a handler may add listeners while it runs.
  std::vector<MenuEventHandler> listeners = app.menu_listeners;
  for (auto& handler : listeners) {
    try {
      handler(app, MenuEvent{id});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: a menu-event handler ended with an exception: %s\n", e.what());
    }
  }
}

}  // namespace shell
