#include "context.hpp"

#include <weburl/url.hpp>

#include <string>

extern const shell::AssetTable updater_assets;
extern const shell::Image updater_window_icon;

namespace updater {

std::expected<shell::Context, std::string> generate_updater_context() {
  // Window "main", the only window; everything else keeps the shell's defaults.
  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.create = true;
  main_window.url = "index.html";
  main_window.title = "Quvex Firmware Updater";
  main_window.width = 800;
  main_window.height = 600;

  // Only development builds would load the page from the dev server.
  const std::string dev_url = "http://localhost:5041/";
  if (auto dev = weburl::parse(dev_url); !dev)
    return std::unexpected("invalid development URL: " + std::string(weburl::failure_text(dev.error())));

  return shell::make_context({
      .product_name = "Quvex Firmware Updater",
      .version = "0.1.0",
      .identifier = "com.quvex.firmwareupdater",
      .windows = {main_window},
      // The page carries its own security policy; no global script object.
      .with_global_api = false,
      .dev_url = dev_url,
      .frontend_dist = "../dist",
      // Inputs of packaging; the running program reads none of them.
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .assets = updater_assets,
      .authors = "you",
      .description = "Quvex Firmware Updater",
      .package_name = "quvex-firmware-updater",
      .granted_window = "main",
      .default_window_icon = updater_window_icon,
  });
}

}  // namespace updater
