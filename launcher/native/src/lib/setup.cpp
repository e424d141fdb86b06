#include "setup.hpp"

#include "fatal.hpp"
#include "menu_icons.hpp"
#include "tray_menu.hpp"
#include "update_check.hpp"

#include <cstdio>

namespace launcher {
namespace {

void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The launcher cannot do without its own pictures: a damaged one ends start-up.
shell::DecodedImage decode_or_fail(std::span<const std::uint8_t> png, std::string_view what) {
  auto image = shell::decode_png(png);
  if (!image) fatal_error(std::string(what) + ": " + image.error());
  return std::move(*image);
}

}  // namespace

std::expected<void, std::string> setup_launcher(AppSettings settings, shell::App& app) {
  // 1.
  print_line("Launcher set-up started: building the tray menu.");

  // 2. The menu's pictures, before anything of the menu exists.
  shell::DecodedImage launch_icon = decode_or_fail(menu_icons::launch, "failed to load launch icon");
  shell::DecodedImage update_icon = decode_or_fail(menu_icons::update, "failed to load update icon");
  shell::DecodedImage quit_icon = decode_or_fail(menu_icons::quit, "failed to load quit icon");

  // 3.
  auto launch_item = shell::icon_menu_item(app, {kLaunchId, "Launch", true, std::nullopt, std::move(launch_icon)});
  if (!launch_item) return std::unexpected(launch_item.error());
  auto update_item = shell::icon_menu_item(app, {kUpdateId, "Update", true, std::nullopt, std::move(update_icon)});
  if (!update_item) return std::unexpected(update_item.error());
  auto quit_item = shell::icon_menu_item(app, {kQuitId, "Quit", true, std::nullopt, std::move(quit_icon)});
  if (!quit_item) return std::unexpected(quit_item.error());

  // 4.
  auto menu = shell::new_menu(app);
  if (!menu) return std::unexpected(menu.error());
  for (const auto* item : {&*launch_item, &*update_item, &*quit_item}) {
    if (auto added = shell::append(**menu, *item); !added) return std::unexpected(added.error());
  }

  // Only false turns the tray off; no value means a tray.
  const bool no_tray = settings.create_system_tray == false;
  if (no_tray) {
    // 5. The menu was built all the same; it goes when this returns.
    print_line("System tray creation skipped based on configuration.");
  } else {
    // 6.
    shell::TrayBuilder tray;
    tray.id = kTrayId;
    tray.icon = decode_or_fail(menu_icons::tray, "failed to load icon");
    tray.menu = *menu;
    tray.on_menu_event = [captured = TrayMenuSettings{settings.url, settings.exename, settings.update_url}](
                             shell::App& a, shell::MenuEvent event) {
      handle_tray_menu_event(a, std::move(event), captured);
    };
    auto built = shell::build_tray(app, std::move(tray));
    if (!built) return std::unexpected(built.error());
    print_line("Tray icon built successfully.");
  }

  // 7. Not waited for: the check may outlive this call by far.
  StartupTask task{&app, settings.update_url, no_tray};
  shell::spawn_blocking([task] { startup_update_check(task); });

  // 8. The tray holds the menu and its items; without one they go now.
  return {};
}

}  // namespace launcher
