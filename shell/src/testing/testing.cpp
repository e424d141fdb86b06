/*
 * Test hooks that reach into an App's private state and the asset server directly: window
 * visibility, page event listeners, asset answers and decompression, and a default-constructed
 * App.
 */
#include <shell/testing.hpp>

#include "app/app_internal.hpp"
#include "windows/asset_server.hpp"

namespace shell::testing {

bool window_shown(App& app, std::string_view label) {
  const auto it = app.views.find(label);
  // An unknown label counts as not shown rather than as an error.
  return it != app.views.end() && gtk_widget_get_visible(GTK_WIDGET(it->second->window));
}

bool page_listens(App& app, std::string_view label, std::string_view event) {
  const auto it = app.views.find(label);
  if (it == app.views.end()) return false;
  for (const auto& [id, listener] : it->second->listeners)
    if (listener.event == event) return true;
  return false;
}

AssetAnswer answer_app_request(const AssetTable& table, std::string_view request_url) {
  // Answers as the app origin would, with a logging callback that discards every message.
  auto r = serve_asset(table, kAppOrigin, request_url, [](log::Level, std::string_view, std::string_view) {});
  return {r.status, std::move(r.content_type), std::move(r.body)};
}

std::optional<std::vector<std::uint8_t>> decompress_asset(std::span<const std::uint8_t> data) {
  return decompress(data);
}

std::shared_ptr<App> unbuilt_app() { return std::make_shared<App>(); }

}  // namespace shell::testing
