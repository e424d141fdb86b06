#include "tray_menu.hpp"

#include "program.hpp"
#include "update_check.hpp"

#include <weburl/url.hpp>

#include <cstdio>

namespace launcher {
namespace {

// Each line whole and flushed at once, so it keeps its place among other output.
void print_line(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void quit(shell::App& app, const TrayMenuSettings& settings) {
  print_line(stdout, "Quit requested. Killing process and exiting.");
  kill_processes_by_name(settings.exename);
  shell::request_exit(app, 0);
}

void launch(shell::App& app, const TrayMenuSettings& settings) {
  print_line(stdout, "Launch requested. Opening URL: " + settings.url);
  const bool open = shell::has_window(app, kBrowserLabel);
  auto parsed = weburl::parse(settings.url);
  if (!parsed) {
    print_line(stderr, "Failed to parse URL '" + settings.url + "': " + std::string(weburl::failure_text(parsed.error())));
  }
  if (open) {
    // A page that does not parse leaves the window on its page; it still comes forward.
    if (parsed) shell::navigate(app, kBrowserLabel, weburl::serialize(*parsed));
    shell::show_window(app, kBrowserLabel);
    shell::focus_window(app, kBrowserLabel);
    return;
  }
  if (!parsed) return;
  // A failed build leaves no window; the next "Launch" tries again.
  (void)shell::create_window(app, browser_window(weburl::serialize(*parsed)));
}

void update(shell::App& app, const TrayMenuSettings& settings) {
  print_line(stdout, "Update requested.");
  TrayTask task{&app, settings.update_url};
  shell::spawn_blocking([task] { tray_update_check(task); });
}

}  // namespace

shell::WindowConfig browser_window(std::string url) {
  shell::WindowConfig config;
  config.label = kBrowserLabel;
  config.url = std::move(url);
  config.title = "Quvex";
  config.maximized = true;
  config.decorations = true;
  return config;
}

void handle_tray_menu_event(shell::App& app, shell::MenuEvent event, const TrayMenuSettings& settings) {
  print_line(stdout, "Tray menu event received: " + event.id);
  if (event.id == kQuitId) {
    quit(app, settings);
  } else if (event.id == kLaunchId) {
    launch(app, settings);
  } else if (event.id == kUpdateId) {
    update(app, settings);
  }
}

}  // namespace launcher
