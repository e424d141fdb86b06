// The launcher's own start-up with two test hooks, for the program tests:
//
//   launcher-test-host [--show] [PAGE]
//
// --show shows window "main" right after the set-up hook (as an update check would);
// PAGE loads a page of the test pages (query allowed) in place of the status page.
// The permission set and every other setting stay the launcher's.
#include "context.hpp"
#include "launcher.hpp"

#include <expected>
#include <string>
#include <string_view>

extern const shell::AssetTable launcher_test_pages;

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  bool show = false;
  std::string page;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--show") show = true;
    else page = argv[i];
  }
  launcher::StartupParts parts;
  if (!page.empty()) {
    parts.generate = [page]() -> std::expected<shell::Context, std::string> {
      auto ctx = launcher::generate_launcher_context();
      if (!ctx) return ctx;
      ctx->assets = launcher_test_pages;
      ctx->config.app.windows.at(0).url = page;
      return ctx;
    };
  }
  if (show) {
    parts.after_setup = [](shell::App& app) {
      shell::show_window(app, "main");
      shell::focus_window(app, "main");
    };
  }
  launcher::launcher_main_with(parts);
}
