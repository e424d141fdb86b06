// A shell application with one tray icon, for the exit request once the event loop has
// ended: its menu item "Leave" asks for exit code 3; when the loop has ended, the run
// handler asks again, for 7. That second request can no longer reach the loop, so the
// shell cleans up (tray icon and its files removed) and ends the process with 7.
#include "menu_icons.hpp"

#include <shell/shell.hpp>

#include <cstdio>

int main() {
  shell::Context ctx;
  ctx.config.product_name = "tray-exit-host";
  ctx.config.identifier = "com.quvex.tray-exit-host";
  shell::WindowConfig hidden;
  hidden.visible = false;
  hidden.url = "about:blank";
  ctx.config.app.windows = {hidden};

  shell::Builder builder = shell::default_builder();
  shell::set_setup(builder, [](shell::App& app) -> std::expected<void, std::string> {
    auto icon = shell::decode_png(launcher::menu_icons::tray);
    if (!icon) return std::unexpected(icon.error());
    auto item = shell::icon_menu_item(app, {"leave", "Leave", true, std::nullopt, std::nullopt});
    if (!item) return std::unexpected(item.error());
    auto menu = shell::new_menu(app);
    if (!menu) return std::unexpected(menu.error());
    if (auto added = shell::append(**menu, *item); !added) return std::unexpected(added.error());
    shell::TrayBuilder tray;
    tray.id = "exit-test";
    tray.icon = std::move(*icon);
    tray.menu = *menu;
    tray.on_menu_event = [](shell::App& a, const shell::MenuEvent& event) {
      if (event.id == "leave") shell::request_exit(a, 3);
    };
    auto built = shell::build_tray(app, std::move(tray));
    if (!built) return std::unexpected(built.error());
    std::puts("tray ready");
    std::fflush(stdout);
    return {};
  });

  auto app = shell::build(std::move(builder), std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  shell::run(**app, [](shell::App& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) shell::request_exit(a, 7);
  });
}
