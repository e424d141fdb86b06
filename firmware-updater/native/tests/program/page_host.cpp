// The updater's own start-up, configuration and command handler, with test pages in
// place of the wizard, so that a page can drive the real commands.
//
//   updater-page-host PAGE     (PAGE: a page of the test table, query allowed)
#include "context.hpp"
#include "run_updater.hpp"

#include <expected>
#include <string>

extern const shell::AssetTable updater_test_pages;

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  const std::string page = argc > 1 ? argv[1] : "index.html";
  app_lib::run_updater_with([page]() -> std::expected<shell::Context, std::string> {
    auto ctx = updater::generate_updater_context();
    if (!ctx) return ctx;
    ctx->assets = updater_test_pages;
    ctx->config.app.windows.at(0).url = page;
    return ctx;
  });
}
