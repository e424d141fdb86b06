// Test host for the shell's Web Bluetooth: one GTK window with a web view that has
// Bluetooth attached, showing pages from a folder under two schemes: "bttest:" counts as
// the application's own, "other:" does not. Each message the page posts to "testReport"
// becomes one line on standard output; {"done": true} ends the program.
//
//   bluetooth-test-host FOLDER URL
#include "bluetooth/bluetooth.hpp"

#include <shell/base.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The only folder pages are read from; main sets it before the first request.
std::filesystem::path g_folder;
GtkWidget* g_window = nullptr;
// Starts as failure, so a timeout or a closed window exits with 1; only a done report sets 0.
int g_exit = 1;

void on_window_destroy(GtkWidget*, gpointer) {
  // Cleared so main does not destroy the window a second time. The loop is quit only if gtk_main
  // is running.
  g_window = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

const char* content_type(const std::filesystem::path& file) {
  const auto ext = file.extension();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string name = webkit_uri_scheme_request_get_path(request);
  // Only the last path component is used, so any URL under either scheme names a file directly
  // inside g_folder.
  const auto file = g_folder / std::filesystem::path(name).filename();
  std::ifstream in(file, std::ios::binary);
  // A missing file finishes the request with a not-found error instead of an empty page.
  if (!in) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::stringstream body;
  body << in.rdbuf();
  const std::string text = body.str();
  // The stream owns the g_memdup2 copy and frees it with g_free; text's own buffer ends when serve
  // returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(text.data(), text.size()),
                                                             static_cast<gssize>(text.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()), content_type(file));
  g_object_unref(stream);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Strings are printed as they are, and any other value as JSON with no indentation.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::printf("%s\n", text ? text : "null");
  std::fflush(stdout);
  // Matches the exact text "done":true, which the unindented JSON of {"done": true} contains.
  const bool done = text && std::string(text).find("\"done\":true") != std::string::npos;
  g_free(text);
  if (done) {
    g_exit = 0;
    gtk_main_quit();
  }
}

// Prints one error line, leaves g_exit at 1 and removes itself.
gboolean on_timeout(gpointer) {
  std::printf("{\"error\":\"host timed out\"}\n");
  std::fflush(stdout);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  shell::open_missing_standard_streams();
  // Never reach the machine's bluetoothd: tests hand us a private bus.
  if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    std::fprintf(stderr, "refusing to run: DBUS_SYSTEM_BUS_ADDRESS is unset\n");
    return 2;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER URL\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  gtk_init(&argc, &argv);

  // An ephemeral context keeps no data from one run to the next.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bttest", serve, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "other", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::testReport", G_CALLBACK(on_report), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "testReport");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, nullptr));
  GtkWidget* window = g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bluetooth test page");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  // The predicate reads the view's current URI on each call, so only pages loaded under "bttest:"
  // count as the application's own.
  shell::bluetooth::attach(view, manager, GTK_WINDOW(window), "0123456789abcdef0123456789abcdef", [view] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && g_str_has_prefix(uri, "bttest:");
  });
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[2]);
  // Stops the run after 90 seconds if no done report arrives.
  g_timeout_add_seconds(90, on_timeout, nullptr);
  gtk_main();

  // Destroys the window only if it is still alive.
  if (g_window) gtk_widget_destroy(g_window);
  g_object_unref(manager);
  g_object_unref(context);
  return g_exit;
}
