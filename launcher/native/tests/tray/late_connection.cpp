// An LD_PRELOAD module for the tray tests: the answer to the first session-bus request
// that libayatana-appindicator makes for itself (the indicator's own connection) is held
// back for LATE_CONNECTION_MS milliseconds (500 unless set), so that the tray host's
// answer is handled before it, as GLib's worker threads order them now and then on a
// busy machine. Every other request goes through unchanged.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean hand_over(gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->callback(held->source, held->result, held->user_data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void arrived(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<Held*>(data);
  held->source = source;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  const char* ms = std::getenv("LATE_CONNECTION_MS");
  g_timeout_add(ms ? static_cast<guint>(std::atoi(ms)) : 500, hand_over, held);
}

bool from_the_indicator(GAsyncReadyCallback callback) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

}  // namespace

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool held_one = false;
  if (!held_one && from_the_indicator(callback)) {
    held_one = true;
    real(bus_type, cancellable, arrived, new Held{callback, user_data});
    return;
  }
  real(bus_type, cancellable, callback, user_data);
}
