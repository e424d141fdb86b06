// Downloads. Left to itself, WebKit saves whatever a page offers as an attachment into
// the download folder without asking, and the app's own pages need no download at all;
// so every download is refused before a place is chosen for it, and nothing is written.
#include "app/app_internal.hpp"

#include <shell/log.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace shell {
namespace {

// The address as it goes into the line: a data: URL can be megabytes long.
std::string address_excerpt(std::string_view uri) {
  constexpr std::size_t kLongest = 200;
  if (uri.size() <= kLongest) return std::string(uri);
  return std::string(uri.substr(0, kLongest)) + "...";
}

// A download that got as far as choosing its place: WebKit's own choice (the download
// folder, replacing a file there) never runs.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  App& app = *static_cast<App*>(data);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);

  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const std::string address = address_excerpt(uri ? uri : "");
  const WebKitWebView* webview = webkit_download_get_web_view(download);
  std::string label;
  for (const auto& [name, view] : app.views) {
    if (view->webview == webview) label = name;
  }
  if (label.empty()) {
    std::fprintf(stderr, "shell: downloads are not saved; refused %s\n", address.c_str());
  } else {
    std::fprintf(stderr, "shell: window \"%s\" saves no downloads; refused %s\n", label.c_str(), address.c_str());
  }
  log::record(log::Level::Warn, "shell", "download refused: " + address);
}

}  // namespace

void refuse_downloads(App& app) {
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace shell
