#include "context.hpp"

#include <weburl/url.hpp>

#include <string>

extern const shell::AssetTable updater_assets;
extern const shell::Image updater_window_icon;

namespace updater {

std::expected<shell::Context, std::string> generate_updater_context() {
  shell::Context ctx;

  // Identity.
  ctx.config.product_name = "Quvex Firmware Updater";
  ctx.config.version = "0.1.0";
  ctx.config.identifier = "com.quvex.firmwareupdater";

  // Window "main", the only window; everything else keeps the shell's defaults.
  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.create = true;
  main_window.url = "index.html";
  main_window.title = "Quvex Firmware Updater";
  main_window.width = 800;
  main_window.height = 600;
  ctx.config.app.windows = {main_window};

  // Security: no policy of the shell's own (the page carries its own), no isolation,
  // no global script object.
  ctx.config.app.security = shell::SecurityConfig{};
  ctx.config.app.with_global_api = false;

  // Build settings. Only development builds would load the page from the dev server.
  ctx.config.build.dev_url = "http://localhost:5041/";
  if (auto dev = weburl::parse(ctx.config.build.dev_url); !dev)
    return std::unexpected("invalid development URL: " + std::string(weburl::failure_text(dev.error())));
  ctx.config.build.frontend_dist = "../dist";

  // Bundle icons (inputs of packaging; the running program reads none of them) and
  // plugin settings (none).
  ctx.config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
  ctx.config.plugins = shell::json::object();

  // The embedded page files.
  ctx.assets = updater_assets;

  // Package information.
  auto version = shell::parse_semver(ctx.config.version);
  if (!version) return std::unexpected("invalid version: " + version.error());
  ctx.package = shell::PackageInfo{
      .name = ctx.config.product_name,
      .version = *version,
      .authors = "you",
      .description = "Quvex Firmware Updater",
      .package_name = "quvex-firmware-updater",
  };

  // The permission set of window "main".
  ctx.permissions = shell::core_default_permissions("main");

  // Last, the default window icon; no tray icon.
  ctx.default_window_icon = updater_window_icon;
  ctx.tray_icon.reset();
  return ctx;
}

}  // namespace updater
