#include "context.hpp"

extern const shell::AssetTable launcher_assets;
extern const shell::Image launcher_window_icon;

namespace launcher {

std::expected<shell::Context, std::string> generate_launcher_context() {
  // Window "main": the status window, hidden until an update check shows it, then
  // maximised, frameless and above other windows. The rest keeps the shell's defaults.
  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Quvex Platform Updater";
  main_window.width = 800;
  main_window.height = 600;
  main_window.centered = true;
  main_window.maximized = true;
  main_window.visible = false;
  main_window.decorations = false;
  main_window.always_on_top = true;

  return shell::make_context({
      // The program file takes the package name, quvex-launcher.
      .product_name = "QuvexLauncher",
      .version = "0.1.0",
      .identifier = "com.quvex.launcher",
      // The one window; pages call native code directly, and the global script
      // interface is on (the status page listens through it).
      .windows = {main_window},
      .with_global_api = true,
      // No development server: the embedded pages are always served. The bundle
      // icons are inputs of packaging only.
      .dev_url = "",
      .frontend_dist = "../src",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .assets = launcher_assets,
      .authors = "you",
      .description = "QuvexLauncher System Tray App",
      .package_name = "quvex-launcher",
      // The core default set, granted to local pages of window "main" only, with the
      // core plugins' manifests it is resolved from.
      .granted_window = "main",
      .with_permission_manifests = true,
      // 16 x 16, from the program icon; no tray icon here: the set-up hook builds its own.
      .default_window_icon = launcher_window_icon,
  });
}

}  // namespace launcher
