/*
 * Keeps one process-wide view of org.bluez through a GDBusObjectManagerClient that when_ready
 * creates on first use, and passes its tree changes on to registered watchers. Callers queue on
 * when_ready. on_manager then stores the manager, hooks its five tree signals, marks the state
 * ready and runs the queue with whether a manager exists. After that, the property readers,
 * objects_with and has read the manager's cached proxies. call sends asynchronous method calls,
 * whose results on_reply turns into a Reply or a CallError. start_discovery and stop_discovery
 * count discovery users per adapter. All state lives in the single static State that state()
 * returns.
 */
#include "bluetooth_bluez.hpp"

#include <shell/log.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace shell::bluetooth::bluez {
namespace {

constexpr const char* kBusName = "org.bluez";
// Every call made by call uses this limit; a call that outlives it reaches on_reply as a local
// time-out.
constexpr int kCallTimeoutMs = 30000;  // Device1.Connect may take BlueZ's own time-out

// started keeps a second creation from being launched while the first is pending. ready is set
// when that creation finishes, whether it succeeded or not, so a null manager after ready means no
// bus.
struct State {
  bool started = false;
  bool ready = false;
  GDBusObjectManager* manager = nullptr;  // kept for the life of the process
  // Callbacks queued before ready; each runs once and the vector is then left empty.
  std::vector<std::function<void(bool)>> waiting;
  // Held by shared_ptr under their watch id so notify can keep a watcher alive while it runs, even
  // if it unwatches itself.
  std::map<int, std::shared_ptr<Watcher>> watchers;
  // Starts at 1 and only grows, so the first watcher gets id 1, the next 2, and ids are not
  // reused.
  int next_watch = 1;
  std::map<std::string, int> discovering;  // adapter path -> number of choosers
};

State& state() {
  static State s;
  return s;
}

void warn(std::string_view text) { log::record(log::Level::Warn, "shell::bluetooth", text); }

// Copies the watchers first, because a watcher may call watch or unwatch, which would change the
// map during the walk. A watcher removed during this round is still called this round, kept alive
// by its copy.
void notify(const Change& change) {
  std::vector<std::shared_ptr<Watcher>> list;
  for (auto& [id, w] : state().watchers) list.push_back(w);
  for (auto& w : list) (*w)(change);
}

std::string path_of(GDBusObject* object) { return g_dbus_object_get_object_path(object); }
// Prefers the interface's introspection info and falls back to the proxy's own interface name when
// there is none.
std::string name_of(GDBusInterface* iface) {
  return g_dbus_interface_get_info(iface) ? g_dbus_interface_get_info(iface)->name
                                          : g_dbus_proxy_get_interface_name(G_DBUS_PROXY(iface));
}

// A new object is reported as one Added change per interface it carries, so watchers only see
// changes at interface level.
void on_object_added(GDBusObjectManager*, GDBusObject* object, gpointer) {
  GList* ifaces = g_dbus_object_get_interfaces(object);
  for (GList* l = ifaces; l; l = l->next)
    notify({Change::Kind::Added, path_of(object), name_of(G_DBUS_INTERFACE(l->data))});
  g_list_free_full(ifaces, g_object_unref);
}

void on_object_removed(GDBusObjectManager*, GDBusObject* object, gpointer) {
  GList* ifaces = g_dbus_object_get_interfaces(object);
  for (GList* l = ifaces; l; l = l->next)
    notify({Change::Kind::Removed, path_of(object), name_of(G_DBUS_INTERFACE(l->data))});
  g_list_free_full(ifaces, g_object_unref);
}

void on_interface_added(GDBusObjectManager*, GDBusObject* object, GDBusInterface* iface, gpointer) {
  notify({Change::Kind::Added, path_of(object), name_of(iface)});
}

void on_interface_removed(GDBusObjectManager*, GDBusObject* object, GDBusInterface* iface, gpointer) {
  notify({Change::Kind::Removed, path_of(object), name_of(iface)});
}

// changed holds the new values as a{sv} and is borrowed for the notice only. The list of
// invalidated property names is not passed on.
void on_properties_changed(GDBusObjectManagerClient*, GDBusObjectProxy* object, GDBusProxy* proxy,
                           GVariant* changed, const gchar* const*, gpointer) {
  notify({Change::Kind::Properties, path_of(G_DBUS_OBJECT(object)), g_dbus_proxy_get_interface_name(proxy), changed});
}

// On failure the manager stays null but ready is still set, so later when_ready calls answer false
// at once and no new creation is tried.
void on_manager(GObject*, GAsyncResult* result, gpointer) {
  State& s = state();
  GError* error = nullptr;
  s.manager = g_dbus_object_manager_client_new_for_bus_finish(result, &error);
  if (!s.manager) {
    warn(std::string("no BlueZ object manager: ") + error->message);
    g_error_free(error);
  } else {
    g_signal_connect(s.manager, "object-added", G_CALLBACK(on_object_added), nullptr);
    g_signal_connect(s.manager, "object-removed", G_CALLBACK(on_object_removed), nullptr);
    g_signal_connect(s.manager, "interface-added", G_CALLBACK(on_interface_added), nullptr);
    g_signal_connect(s.manager, "interface-removed", G_CALLBACK(on_interface_removed), nullptr);
    g_signal_connect(s.manager, "interface-proxy-properties-changed", G_CALLBACK(on_properties_changed), nullptr);
  }
  s.ready = true;
  // Moves the queue out so that each waiting callback runs exactly once, with true only when a
  // manager was made.
  auto waiting = std::move(s.waiting);
  for (auto& then : waiting) then(s.manager != nullptr);
}

// Reads the proxy's local cache with no bus round trip. Returns a new reference, which the caller
// unrefs, or null when the manager, the interface on that path or the property is missing.
GVariant* cached(const std::string& path, const char* interface, const char* name) {
  if (!state().manager) return nullptr;
  GDBusInterface* iface = g_dbus_object_manager_get_interface(state().manager, path.c_str(), interface);
  if (!iface) return nullptr;
  GVariant* v = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(iface), name);
  g_object_unref(iface);
  return v;
}

// Takes back ownership of the heap std::function that call allocated, so it is freed on every
// path.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(const Reply&)>> done(static_cast<std::function<void(const Reply&)>*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    (*done)(reply);
    g_variant_unref(reply);
    return;
  }
  CallError failure;
  // A remote D-Bus error keeps its error name and has the name prefix stripped from its message. A
  // local time-out gets the standard Timeout name, which connect_error maps like a remote one. Any
  // other local failure becomes Failed.
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    failure.name = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    failure.name = "org.freedesktop.DBus.Error.Timeout";
  } else {
    failure.name = "org.freedesktop.DBus.Error.Failed";
  }
  failure.message = error->message;
  g_error_free(error);
  (*done)(std::unexpected(failure));
}

void log_failure(const std::string& what, const Reply& r) {
  if (!r) warn(what + " failed: " + r.error().name + ": " + r.error().message);
}

}  // namespace

// Answers at once once the tree is known. Otherwise it queues then and starts the manager creation
// only on the first call, so all early callers share one creation.
void when_ready(std::function<void(bool)> then) {
  State& s = state();
  if (s.ready) return then(s.manager != nullptr);
  s.waiting.push_back(std::move(then));
  if (s.started) return;
  s.started = true;
  // g_bus_get honours DBUS_SYSTEM_BUS_ADDRESS, which is how tests put a fake BlueZ here.
  g_dbus_object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, kBusName, "/",
                                           nullptr, nullptr, nullptr, nullptr, on_manager, nullptr);
}

int watch(Watcher watcher) {
  State& s = state();
  const int id = s.next_watch++;
  s.watchers[id] = std::make_shared<Watcher>(std::move(watcher));
  return id;
}

void unwatch(int id) { state().watchers.erase(id); }

// Walks every object of the manager and keeps those exposing interface. The result is empty when
// there is no manager.
std::vector<std::string> objects_with(const char* interface) {
  std::vector<std::string> out;
  if (!state().manager) return out;
  GList* objects = g_dbus_object_manager_get_objects(state().manager);
  for (GList* l = objects; l; l = l->next) {
    GDBusInterface* iface = g_dbus_object_get_interface(G_DBUS_OBJECT(l->data), interface);
    if (!iface) continue;
    out.push_back(path_of(G_DBUS_OBJECT(l->data)));
    g_object_unref(iface);
  }
  g_list_free_full(objects, g_object_unref);
  // Sorting gives callers an order that does not depend on the manager's own list order.
  std::ranges::sort(out);
  return out;
}

bool has(const std::string& path, const char* interface) {
  if (!state().manager) return false;
  GDBusInterface* iface = g_dbus_object_manager_get_interface(state().manager, path.c_str(), interface);
  if (iface) g_object_unref(iface);
  return iface != nullptr;
}

// A property of type object path is returned as its path text. A value of any other type gives
// none, like a missing one.
std::optional<std::string> get_string(const std::string& path, const char* interface, const char* name) {
  GVariant* v = cached(path, interface, name);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

std::optional<bool> get_bool(const std::string& path, const char* interface, const char* name) {
  GVariant* v = cached(path, interface, name);
  if (!v) return std::nullopt;
  std::optional<bool> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
  g_variant_unref(v);
  return out;
}

// A missing or mistyped property gives an empty list, the same as an empty array would.
std::vector<std::string> get_strings(const std::string& path, const char* interface, const char* name) {
  std::vector<std::string> out;
  GVariant* v = cached(path, interface, name);
  if (!v) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
    // g_variant_get_strv borrows the strings from v, so only the array is freed, and that happens
    // before v is unreffed.
    const gchar** list = g_variant_get_strv(v, nullptr);
    for (const gchar** p = list; *p; ++p) out.emplace_back(*p);
    g_free(list);
  }
  g_variant_unref(v);
  return out;
}

// The element size of 1 matches type ay, and the bytes are copied out before value can go away.
std::vector<std::uint8_t> bytes_of(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize n = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
  return {data, data + n};
}

// Without a manager, a floating params is sunk and dropped so it is not leaked. done then runs at
// once, inside this call, with ServiceUnknown.
void call(const std::string& path, const char* interface, const char* method, GVariant* params,
          std::function<void(const Reply&)> done) {
  State& s = state();
  if (!s.manager) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    done(std::unexpected(CallError{"org.freedesktop.DBus.Error.ServiceUnknown", "no system bus"}));
    return;
  }
  GDBusConnection* bus = g_dbus_object_manager_client_get_connection(G_DBUS_OBJECT_MANAGER_CLIENT(s.manager));
  // done moves to the heap because GIO carries only a raw pointer; on_reply deletes it.
  g_dbus_connection_call(bus, kBusName, path.c_str(), interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, on_reply, new std::function<void(const Reply&)>(std::move(done)));
}

void start_discovery(const std::string& adapter) {
  // Only the first user of an adapter, with the count going from 0 to 1, sends the calls. Two
  // choosers give a count of 2 and a single StartDiscovery.
  if (state().discovering[adapter]++ > 0) return;
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
  // The filter limits discovery to LE transport and is set before discovery starts.
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  call(adapter, kAdapter, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), [adapter](const Reply& r) {
    // An older BlueZ without filters still discovers; a chooser closed meanwhile does not want it.
    log_failure("SetDiscoveryFilter", r);
    // A count of 0 here means every start was matched by a stop while the filter call was pending,
    // and that stop has already sent StopDiscovery.
    if (state().discovering[adapter] == 0) return;
    call(adapter, kAdapter, "StartDiscovery", nullptr, [](const Reply& started) { log_failure("StartDiscovery", started); });
  });
}

void stop_discovery(const std::string& adapter) {
  int& count = state().discovering[adapter];
  // A stop without a matching start finds 0 and does nothing, so the count never goes below zero.
  // Only the stop that takes it from 1 to 0 sends StopDiscovery.
  if (count == 0 || --count > 0) return;
  call(adapter, kAdapter, "StopDiscovery", nullptr, [](const Reply& r) { log_failure("StopDiscovery", r); });
}

}  // namespace shell::bluetooth::bluez
