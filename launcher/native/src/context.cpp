#include "context.hpp"

extern const shell::AssetTable launcher_assets;
extern const shell::Image launcher_window_icon;

namespace launcher {

std::expected<shell::Context, std::string> generate_launcher_context() {
  shell::Context ctx;

  // 1. Identity. The program file takes the package name, quvex-launcher.
  ctx.config.product_name = "QuvexLauncher";
  ctx.config.version = "0.1.0";
  ctx.config.identifier = "com.quvex.launcher";

  // 2. Window "main": the status window, hidden until an update check shows it, then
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

  // 3. Application settings: the one window, no content-security policy of the shell's
  // own, pages call native code directly, and the global script interface is on (the
  // status page listens through it).
  ctx.config.app.windows = {main_window};
  ctx.config.app.security = shell::SecurityConfig{};
  ctx.config.app.with_global_api = true;

  // 4. Build settings (no development server: the embedded pages are always served)
  // and the bundle icons, inputs of packaging only. No plugin settings.
  ctx.config.build.dev_url.clear();
  ctx.config.build.frontend_dist = "../src";
  ctx.config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  ctx.config.plugins = shell::json::object();

  // 5. The embedded page files.
  ctx.assets = launcher_assets;

  // 6. Package information, which answers the pages' name and version queries.
  auto version = shell::parse_semver(ctx.config.version);
  if (!version) return std::unexpected("invalid version: " + version.error());
  ctx.package = shell::PackageInfo{
      .name = ctx.config.product_name,
      .version = *version,
      .authors = "you",
      .description = "QuvexLauncher System Tray App",
      .package_name = "quvex-launcher",
  };

  // 7. The core plugins' manifests and the core default set, granted to local pages of
  // window "main" only.
  ctx.permission_manifests = shell::core_permission_manifests();
  ctx.permissions = shell::core_default_permissions("main");

  // 8. The default window icon (16 x 16, from the program icon); no tray icon here:
  // the set-up hook builds its own.
  ctx.default_window_icon = launcher_window_icon;
  ctx.tray_icon.reset();
  return ctx;
}

}  // namespace launcher
