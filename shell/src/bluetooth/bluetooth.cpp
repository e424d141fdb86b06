// navigator.bluetooth for the application's own page: bluetooth.js turns each call
// into a message to "shellBluetooth"; this file answers it over BlueZ and sends link and
// value events back through the script's dispatcher.
#include "bluetooth.hpp"

#include "bluetooth_bluez.hpp"
#include "bluetooth_chooser.hpp"
#include "bluetooth_rules.hpp"

#include "bridge/bridge_message.hpp"
#include "bridge/shell_js.hpp"

#include <shell/log.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell::bluetooth {
namespace {

using nlohmann::json;
using bluez::kCharacteristic;
using bluez::kDevice;
using bluez::kService;

// The signal detail in attach names this same handler, so both must change together.
constexpr const char* kHandlerName = "shellBluetooth";
// Events reach the page by evaluating this function with one JSON argument.
constexpr const char* kDispatch = "__shellBluetoothDispatch";  // defined by bluetooth.js
// Writes longer than this are refused before any bus call is made.
constexpr std::size_t kMaxValueBytes = 512;

// One page call, answered once: {"ok": value} or {"error": {name, message}}.
struct Call {
  // Holds its own references to the reply and its context, so an answer can come from a bus
  // callback long after on_message has returned; shared through CallPtr so a connect call can wait
  // in a grant's list.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first settle; every later answer or failure for the same call is dropped.
  bool answered = false;
  Call(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};
using CallPtr = std::shared_ptr<Call>;

void settle(Call& call, const json& envelope) {
  if (call.answered) return;
  call.answered = true;
  // The replace handler keeps invalid UTF-8, such as an odd device name, from throwing; the text
  // becomes a JavaScript value in the call's own context.
  const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_from_json(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
}
// The two envelope shapes: a success carries the value under "ok", a failure carries the DOM
// error's name and message under "error".
void answer(Call& call, json value) { settle(call, {{"ok", std::move(value)}}); }
void fail(Call& call, const DomError& e) { settle(call, {{"error", {{"name", e.name}, {"message", e.message}}}}); }

// A device the page chose, with what it may use and the state of its link.
struct Grant {
  std::string path;
  std::vector<std::string> services;
  bool connected = false;
  // The link is up but the device's services are not resolved yet; device_changed finishes the
  // connect when they are.
  bool resolving = false;           // Connect returned; waiting for ServicesResolved
  // Every connect() made while an attempt is under way joins this list and is answered together
  // with the first.
  std::vector<CallPtr> connecting;  // connect() calls waiting for the link
};

// A service or characteristic handed to the page.
struct Handle {
  std::string path;
  // A grant id, not a bus path: live_handle looks it up in grants to see whether the link is still
  // up.
  std::string device;  // grant id
};

// The open requestDevice: the adapter that discovers, the page's filters, and the call answered
// when the chooser closes.
struct Request {
  std::string adapter;
  RequestOptions options;
  CallPtr call;
};

struct View {
  // Callbacks hold this weak pointer instead of the View, so a closed view is freed and its late
  // callbacks find nothing.
  std::weak_ptr<View> self;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  GtkWindow* parent = nullptr;
  std::function<bool()> is_local;
  // A message must carry this key to be served; see on_message.
  std::string key;  // the launch's invoke key, which only the script in the top frame has
  gulong message_signal = 0;
  // The id from bluez::watch, given back in shutdown.
  int watch = 0;
  bool closed = false;
  unsigned page = 0;  // bumped for each new document; late answers for an old one are dropped
  std::map<std::string, Grant> grants;  // by device id
  std::map<std::string, Handle> handles;
  // Kept in step with handles: handle_for writes both and reset clears both, so one bus path
  // always maps to one handle id.
  std::map<std::string, std::string> handle_by_path;
  // Only characteristics listed here have their value changes sent to the page.
  std::set<std::string> notifying;  // characteristic paths
  int next_handle = 1;
  // Set as soon as a requestDevice is accepted, before the bus is ready and before request is
  // filled, so a second request in that gap is refused as well.
  bool requesting = false;
  std::optional<Request> request;
  // Non-null only while a chooser is open; finish_request and reset clear it.
  Chooser* chooser = nullptr;
};

// Every attached view in the process, so that connected_elsewhere can keep one view's disconnect
// from cutting a link another view still uses. Entries are weak; shutdown removes its own and any
// expired ones.
std::vector<std::weak_ptr<View>>& views() {
  static std::vector<std::weak_ptr<View>> list;
  return list;
}

void warn(std::string_view text) { log::record(log::Level::Warn, "shell::bluetooth", text); }

// Name and message pairs handed to fail for the cases that recur across operations.
const DomError kGone{"NetworkError", "Bluetooth Device is no longer in range."};
const DomError kServiceGone{"InvalidStateError", "GATT Service no longer exists."};
const DomError kCharacteristicGone{"InvalidStateError", "GATT Characteristic no longer exists."};
const DomError kInvalid{"TypeError", "Invalid Bluetooth request."};
const DomError kDisallowed{"SecurityError", "Access to the feature \"bluetooth\" is disallowed by permissions policy."};

// Runs `then` with the view if it still shows the page that made the call.
template <typename F>
auto on_page(View& v, F then) {
  // The page number is taken when the callback is made. If the view is gone, closed, or has
  // committed a newer document since, the callback does nothing; for example a requestDevice made
  // on page 3 whose bus readiness arrives after reset raised page to 4 is dropped.
  return [weak = v.self, page = v.page, then = std::move(then)](auto&&... args) mutable {
    auto view = weak.lock();
    if (view && !view->closed && view->page == page) then(*view, std::forward<decltype(args)>(args)...);
  };
}

void send(View& v, const json& event) {
  // Nothing is sent once the view is closed or while its current page is not the app's own.
  if (v.closed || !v.is_local()) return;
  const std::string script =
      std::string(kDispatch) + "(" + event.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
  // No callback: the result of the dispatch is not awaited.
  webkit_web_view_evaluate_javascript(v.web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> string_field(const json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> powered_adapter() {
  // The first adapter object whose Powered property is true; a missing property counts as off.
  for (const auto& path : bluez::objects_with(bluez::kAdapter))
    if (bluez::get_bool(path, bluez::kAdapter, "Powered").value_or(false)) return path;
  return std::nullopt;
}

bool under(const std::string& path, const std::string& parent) {
  // The separator check keeps a sibling with a longer name out: "/org/bluez/hci0/dev_AB/char1" is
  // not under "/org/bluez/hci0/dev_A", since the character after the prefix is 'B', not '/'. A
  // path equal to the parent is not under it either.
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}

// True when another live view holds a grant for the same device path that is connected or
// resolving.
bool connected_elsewhere(const View& self, const std::string& path) {
  for (auto& weak : views()) {
    auto other = weak.lock();
    if (!other || other.get() == &self) continue;
    for (auto& [id, g] : other->grants)
      if (g.path == path && (g.connected || g.resolving)) return true;
  }
  return false;
}

std::string handle_for(View& v, const std::string& path, const std::string& device) {
  if (auto it = v.handle_by_path.find(path); it != v.handle_by_path.end()) return it->second;
  // Ids run "h1", "h2" and so on; reset never lowers next_handle, so a new page in the same view
  // never gets an id the old page had.
  std::string h = "h" + std::to_string(v.next_handle++);
  v.handles[h] = {path, device};
  v.handle_by_path[path] = h;
  return h;
}

// Subscriptions end with the link. Handles stay: after a reconnect they work again as
// long as BlueZ still has their objects.
void forget_subscriptions(View& v, const Grant& g) {
  // Drops every subscribed characteristic whose path lies below the device's path.
  std::erase_if(v.notifying, [&](const std::string& p) { return under(p, g.path); });
}

void fail_connecting(Grant& g, const DomError& e) {
  g.resolving = false;
  // The list is moved out before the calls are answered, so the grant's list is already empty
  // afterwards.
  auto waiting = std::move(g.connecting);
  for (auto& call : waiting) fail(*call, e);
}

void finish_connect(Grant& g) {
  // Every waiting connect() is answered true together.
  g.connected = true;
  g.resolving = false;
  auto waiting = std::move(g.connecting);
  for (auto& call : waiting) answer(*call, true);
}

// ---------------------------------------------------------------------------
// requestDevice

void offer(View& v, const std::string& path) {
  // Only while a chooser and a request are open; a device seen on another adapter than the one
  // discovering is ignored.
  if (!v.chooser || !v.request) return;
  if (bluez::get_string(path, kDevice, "Adapter") != v.request->adapter) return;
  Advertised device{bluez::get_string(path, kDevice, "Name"), bluez::get_strings(path, kDevice, "UUIDs")};
  // A device whose object has gone, or that no longer matches the filters after a change, is taken
  // out of the chooser if it was listed.
  if (!bluez::has(path, kDevice) || !matches(v.request->options, device)) return chooser_remove(v.chooser, path);
  // A device without a Name is shown with its address, or "?" when that is missing as well.
  const std::string label = device.name ? *device.name
                                        : "Unknown or Unsupported Device (" +
                                              bluez::get_string(path, kDevice, "Address").value_or("?") + ")";
  chooser_put(v.chooser, path, label);
}

std::string new_device_id() {
  guchar bytes[16];
  // Sixteen random bytes encode to a 24-character base64 id, so the page never sees the device's
  // bus path.
  for (auto& b : bytes) b = static_cast<guchar>(g_random_int_range(0, 256));
  gchar* text = g_base64_encode(bytes, sizeof bytes);
  std::string id = text;
  g_free(text);
  return id;
}

void finish_request(View& v, std::optional<std::string> path) {
  // The request is moved out and all request state cleared before anything is answered, so the
  // view can take a new requestDevice at once; reset is still needed because a moved-from optional
  // stays engaged.
  auto request = std::move(v.request);
  v.request.reset();
  v.chooser = nullptr;
  v.requesting = false;
  // No request left: reset already cleared it before the chooser reported.
  if (!request) return;
  // Discovery stops whether a device was chosen or not.
  bluez::stop_discovery(request->adapter);
  // No path means the chooser was cancelled.
  if (!path) return fail(*request->call, {"NotFoundError", std::string(kCancelledText)});
  if (!bluez::has(*path, kDevice)) return fail(*request->call, kGone);
  auto allowed = allowed_services(request->options);
  std::string id;
  // A device chosen again keeps the id it already has in this view.
  for (auto& [gid, g] : v.grants)
    if (g.path == *path) id = gid;
  if (id.empty()) {
    id = new_device_id();
    v.grants[id].path = *path;
  }
  // Choosing the same device again widens what the page may use.
  auto& services = v.grants[id].services;
  services.insert(services.end(), allowed.begin(), allowed.end());
  std::ranges::sort(services);
  // Merged, sorted and deduplicated: services [a, b] plus allowed [b, c] become [a, b, b, c], then
  // [a, b, c].
  services.erase(std::unique(services.begin(), services.end()), services.end());
  auto name = bluez::get_string(*path, kDevice, "Name");
  // The name is null when the device reports none.
  answer(*request->call, {{"id", id}, {"name", name ? json(*name) : json(nullptr)}});
}

void op_request_device(View& v, const json& msg, CallPtr call) {
  // A message without "options" is parsed from a null value, and parse_request_options decides
  // whether that is allowed.
  auto options = parse_request_options(msg.contains("options") ? msg.at("options") : json());
  if (!options) return fail(*call, options.error());
  // One chooser per view at a time.
  if (v.requesting) return fail(*call, {"InvalidStateError", "A device chooser is already open."});
  v.requesting = true;
  bluez::when_ready(on_page(v, [call, options = std::move(*options)](View& view, bool ok) mutable {
    // ok false, or no powered adapter, ends the request with NotFoundError and frees the view for
    // another request.
    auto adapter = ok ? powered_adapter() : std::nullopt;
    if (!adapter) {
      view.requesting = false;
      return fail(*call, {"NotFoundError", std::string(kNoAdapterText)});
    }
    view.request = Request{*adapter, std::move(options), call};
    // The chooser's result is wrapped in on_page as well, so a choice reported after a newer
    // document was committed is dropped.
    view.chooser = open_chooser(view.parent, on_page(view, [](View& w, std::optional<std::string> path) {
                                  finish_request(w, std::move(path));
                                }));
    // Devices BlueZ already knows are listed at once; discovery then adds others through
    // on_change.
    for (const auto& path : bluez::objects_with(kDevice)) offer(view, path);
    bluez::start_discovery(*adapter);
  }));
}

// ---------------------------------------------------------------------------
// GATT server

Grant* grant_of(View& v, const json& msg, const char* key = "device") {
  // A missing or non-string id, or one not granted to this page, gives nullptr.
  auto id = string_field(msg, key);
  if (!id) return nullptr;
  auto it = v.grants.find(*id);
  return it == v.grants.end() ? nullptr : &it->second;
}

void op_connect(View& v, const json& msg, CallPtr call) {
  Grant* g = grant_of(v, msg);
  // An unknown id and a device whose bus object has gone both fail as out of range.
  if (!g || !bluez::has(g->path, kDevice)) return fail(*call, kGone);
  if (g->connected) return answer(*call, true);
  g->connecting.push_back(call);
  if (g->connecting.size() > 1 || g->resolving) return;  // joins the attempt under way
  // Id and path are copied into the callback because reset or disconnect may change or erase the
  // grant before the bus replies.
  const std::string id = *string_field(msg, "device");
  const std::string path = g->path;
  // A device that is already connected with resolved services, through another view or outside the
  // shell, is finished without calling Connect.
  if (bluez::get_bool(path, kDevice, "Connected").value_or(false) &&
      bluez::get_bool(path, kDevice, "ServicesResolved").value_or(false))
    return finish_connect(*g);
  bluez::call(path, kDevice, "Connect", nullptr, on_page(v, [id, path](View& view, const bluez::Reply& r) {
                auto it = view.grants.find(id);
                // A grant that has gone, or whose waiting list was emptied by disconnect() or by a
                // lost link, ignores the reply.
                if (it == view.grants.end() || it->second.connecting.empty()) return;
                Grant& grant = it->second;
                // AlreadyConnected counts as success; any other error fails every waiting call
                // through connect_error.
                if (!r && r.error().name != "org.bluez.Error.AlreadyConnected")
                  return fail_connecting(grant, connect_error(r.error().name));
                if (bluez::get_bool(path, kDevice, "ServicesResolved").value_or(false)) return finish_connect(grant);
                // Services are not resolved yet: device_changed finishes the connect when
                // ServicesResolved turns true.
                grant.resolving = true;
              }));
}

void op_disconnect(View& v, const json& msg, CallPtr call) {
  Grant* g = grant_of(v, msg);
  // Disconnecting a device the page does not have answers null instead of failing.
  if (!g) return answer(*call, nullptr);
  // Taken before fail_connecting and the next line clear this state.
  const bool linked = g->connected || g->resolving || !g->connecting.empty();
  // A connect() still waiting is failed with AbortError.
  fail_connecting(*g, {"AbortError", "Connection attempt was aborted by disconnect()."});
  g->connected = false;
  forget_subscriptions(v, *g);
  // The bus link is cut only when this view had one and no other view is using the device; a
  // failure is only logged.
  if (linked && !connected_elsewhere(v, g->path))
    bluez::call(g->path, kDevice, "Disconnect", nullptr, [](const bluez::Reply& r) {
      if (!r) warn("Disconnect failed: " + r.error().name);
    });
  // The page is answered without waiting for the bus.
  answer(*call, nullptr);
}

void op_get_primary_service(View& v, const json& msg, CallPtr call) {
  // Checked in a fixed order: the UUID, the grant, the link, the services granted by
  // requestDevice, and then the search.
  auto uuid = check_uuid(msg.value("service", json()), UuidKind::Service,
                         "Failed to execute 'getPrimaryService' on 'BluetoothRemoteGATTServer': ");
  if (!uuid) return fail(*call, uuid.error());
  Grant* g = grant_of(v, msg);
  if (!g) return fail(*call, kGone);
  if (!g->connected)
    return fail(*call, {"NetworkError",
                        "GATT Server is disconnected. Cannot retrieve services. (Re)connect first with "
                        "`device.gatt.connect`."});
  if (std::ranges::find(g->services, *uuid) == g->services.end())
    return fail(*call, {"SecurityError",
                        "Origin is not allowed to access the service. Tip: Add the service UUID to "
                        "'optionalServices' in requestDevice() options. https://goo.gl/HxfxSQ"});
  for (const auto& path : bluez::objects_with(kService)) {
    if (bluez::get_string(path, kService, "Device") != g->path) continue;
    if (to_lower(bluez::get_string(path, kService, "UUID").value_or("")) != *uuid) continue;
    // A service that does not report Primary counts as primary.
    if (!bluez::get_bool(path, kService, "Primary").value_or(true)) continue;
    // The first matching service wins, and it is given the same handle every time.
    return answer(*call, {{"handle", handle_for(v, path, *string_field(msg, "device"))}, {"uuid", *uuid}});
  }
  fail(*call, {"NotFoundError", "No Services matching UUID " + *uuid + " found in Device."});
}

// The handle of `key` if the page has it and its device is still linked.
std::expected<const Handle*, DomError> live_handle(View& v, const json& msg, const char* key, const char* interface,
                                                   const DomError& gone, std::string_view disconnected) {
  // An unknown handle counts as gone, a device whose link is down gives NetworkError with the
  // caller's text, and a handle whose bus object has disappeared counts as gone again.
  auto h = string_field(msg, key);
  auto it = h ? v.handles.find(*h) : v.handles.end();
  if (it == v.handles.end()) return std::unexpected(gone);
  auto g = v.grants.find(it->second.device);
  if (g == v.grants.end() || !g->second.connected)
    return std::unexpected(DomError{"NetworkError", std::string(disconnected)});
  if (!bluez::has(it->second.path, interface)) return std::unexpected(gone);
  return &it->second;
}

void op_get_characteristic(View& v, const json& msg, CallPtr call) {
  auto uuid = check_uuid(msg.value("characteristic", json()), UuidKind::Characteristic,
                         "Failed to execute 'getCharacteristic' on 'BluetoothRemoteGATTService': ");
  if (!uuid) return fail(*call, uuid.error());
  auto service = live_handle(v, msg, "service", kService, kServiceGone,
                             "GATT Server is disconnected. Cannot retrieve characteristics. (Re)connect first with "
                             "`device.gatt.connect`.");
  if (!service) return fail(*call, service.error());
  const Handle s = **service;
  for (const auto& path : bluez::objects_with(kCharacteristic)) {
    if (bluez::get_string(path, kCharacteristic, "Service") != s.path) continue;
    if (to_lower(bluez::get_string(path, kCharacteristic, "UUID").value_or("")) != *uuid) continue;
    return answer(*call, {{"handle", handle_for(v, path, s.device)},
                          {"uuid", *uuid},
                          {"flags", bluez::get_strings(path, kCharacteristic, "Flags")}});
  }
  // Used only for the error message.
  const auto service_uuid = to_lower(bluez::get_string(s.path, kService, "UUID").value_or(""));
  fail(*call, {"NotFoundError",
               "No Characteristics matching UUID " + *uuid + " found in Service with UUID " + service_uuid + "."});
}

std::expected<const Handle*, DomError> characteristic(View& v, const json& msg) {
  return live_handle(v, msg, "characteristic", kCharacteristic, kCharacteristicGone, kDisconnectedText);
}

void op_start_notifications(View& v, const json& msg, CallPtr call) {
  auto c = characteristic(v, msg);
  if (!c) return fail(*call, c.error());
  const std::string path = (*c)->path;
  auto flags = bluez::get_strings(path, kCharacteristic, "Flags");
  // Only characteristics with notify or indicate can be subscribed to.
  if (std::ranges::find(flags, "notify") == flags.end() && std::ranges::find(flags, "indicate") == flags.end())
    return fail(*call, {"NotSupportedError", std::string(kNotPermittedText)});
  // Already subscribed: answered at once with no bus call.
  if (!v.notifying.insert(path).second) return answer(*call, nullptr);
  // Listed before the reply, so that a value sent right after subscribing is not lost.
  bluez::call(path, kCharacteristic, "StartNotify", nullptr, [weak = v.self, page = v.page, path, call](const bluez::Reply& r) {
    if (r) return answer(*call, nullptr);
    if (auto view = weak.lock(); view && view->page == page) view->notifying.erase(path);
    fail(*call, gatt_error(r.error().name));
  });
}

void op_stop_notifications(View& v, const json& msg, CallPtr call) {
  auto c = characteristic(v, msg);
  if (!c) return fail(*call, c.error());
  // Not subscribed: answered at once. The path is removed before StopNotify, so values that arrive
  // meanwhile are no longer sent.
  if (v.notifying.erase((*c)->path) == 0) return answer(*call, nullptr);
  bluez::call((*c)->path, kCharacteristic, "StopNotify", nullptr, [call](const bluez::Reply& r) {
    // A failed StopNotify is only logged; the page is still answered with success.
    if (!r) warn("StopNotify failed: " + r.error().name);
    answer(*call, nullptr);
  });
}

void op_write_value(View& v, const json& msg, CallPtr call) {
  const json value = msg.value("value", json());
  // Each element must be an unsigned integer from 0 to 255; negative and fractional numbers fail
  // the check.
  const bool bytes_ok = value.is_array() && std::ranges::all_of(value, [](const json& b) {
                          return b.is_number_unsigned() && b.get<unsigned>() <= 255;
                        });
  if (!bytes_ok)
    return fail(*call, {"TypeError", "Failed to execute 'writeValue' on 'BluetoothRemoteGATTCharacteristic': The "
                                     "provided value is not of type '(ArrayBuffer or ArrayBufferView)'."});
  // The length is checked only after the type, so a long list of bad values gets TypeError.
  if (value.size() > kMaxValueBytes) return fail(*call, {"InvalidModificationError", "Value can't exceed 512 bytes."});
  const auto mode = msg.value("mode", std::string("any"));
  // "with" and "without" choose a mode; any other value, or none, means Any.
  const WriteKind kind = mode == "with" ? WriteKind::WithResponse : mode == "without" ? WriteKind::WithoutResponse
                                                                                     : WriteKind::Any;
  auto c = characteristic(v, msg);
  if (!c) return fail(*call, c.error());
  // write_type picks the BlueZ write type from the mode and the characteristic's flags, or gives
  // the error for the page.
  auto type = write_type(kind, bluez::get_strings((*c)->path, kCharacteristic, "Flags"));
  if (!type) return fail(*call, type.error());

  std::vector<guint8> bytes;
  for (const auto& b : value) bytes.push_back(static_cast<guint8>(b.get<unsigned>()));
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string(type->c_str()));
  const guint8 none = 0;
  // An empty write points at a local byte with a count of zero, because bytes.data() may be null
  // for an empty vector.
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.empty() ? &none : bytes.data(), bytes.size(), 1);
  // The tuple takes the byte array and ends the options builder into its dictionary.
  bluez::call((*c)->path, kCharacteristic, "WriteValue", g_variant_new("(@aya{sv})", data, &options),
              [call](const bluez::Reply& r) {
                if (r) return answer(*call, nullptr);
                fail(*call, gatt_error(r.error().name));
              });
}

void op_availability(View&, const json&, CallPtr call) {
  // Not tied to the page: the answer is true only if the bus is ready and a powered adapter
  // exists.
  bluez::when_ready([call](bool ok) { answer(*call, ok && powered_adapter().has_value()); });
}

// ---------------------------------------------------------------------------
// BlueZ changes

void link_lost(View& v, const std::string& id, Grant& g) {
  // Taken before the link state is cleared, so the page gets a disconnected event only for a link
  // it saw connected.
  const bool was = g.connected;
  // A connect that was waiting for resolved services fails as an ordinary failure.
  if (g.resolving) fail_connecting(g, connect_error("org.bluez.Error.Failed"));
  g.connected = false;
  forget_subscriptions(v, g);
  if (was) send(v, {{"type", "disconnected"}, {"device", id}});
}

void device_changed(View& v, const bluez::Change& change) {
  // A removed device object and a Connected property that is false both count as a lost link; a
  // connected device still resolving is finished once ServicesResolved is true.
  for (auto& [id, g] : v.grants) {
    if (g.path != change.path) continue;
    if (change.kind == bluez::Change::Kind::Removed) {
      link_lost(v, id, g);
      continue;
    }
    if (change.kind != bluez::Change::Kind::Properties) continue;
    const bool connected = bluez::get_bool(g.path, kDevice, "Connected").value_or(false);
    if (!connected) {
      link_lost(v, id, g);
    } else if (g.resolving && bluez::get_bool(g.path, kDevice, "ServicesResolved").value_or(false)) {
      finish_connect(g);
    }
  }
}

void value_changed(View& v, const bluez::Change& change) {
  // Only characteristics the page subscribed to and holds a handle for are sent.
  if (!v.notifying.contains(change.path)) return;
  auto h = v.handle_by_path.find(change.path);
  if (h == v.handle_by_path.end()) return;
  // The new value is read from the changed properties as a byte string; a change without Value
  // sends nothing.
  GVariant* value = g_variant_lookup_value(change.changed, "Value", G_VARIANT_TYPE_BYTESTRING);
  if (!value) return;
  auto bytes = bluez::bytes_of(value);
  g_variant_unref(value);
  // The page gets the handle id, not the bus path.
  send(v, {{"type", "value"}, {"characteristic", h->second}, {"value", bytes}});
}

void on_change(View& v, const bluez::Change& change) {
  if (v.closed) return;
  // Device changes update the open chooser first and then this view's grants.
  if (change.interface == kDevice) {
    if (v.chooser) {
      if (change.kind == bluez::Change::Kind::Removed)
        chooser_remove(v.chooser, change.path);
      else
        offer(v, change.path);
    }
    device_changed(v, change);
  } else if (change.interface == kCharacteristic && change.kind == bluez::Change::Kind::Properties) {
    value_changed(v, change);
  }
}

// ---------------------------------------------------------------------------
// Page and view lifetime

// A new document (or the end of the view) takes nothing over from the last one.
void reset(View& v) {
  if (v.chooser) close_chooser(v.chooser);  // answers the old page's request as cancelled
  // Raising the page number turns every pending on_page callback of the old document into a no-op.
  ++v.page;
  v.requesting = false;
  v.request.reset();
  for (const auto& path : v.notifying)
    bluez::call(path, kCharacteristic, "StopNotify", nullptr, [](const bluez::Reply&) {});
  for (auto& [id, g] : v.grants) {
    const bool linked = g.connected || g.resolving || !g.connecting.empty();
    g.connected = g.resolving = false;
    g.connecting.clear();
    // As in op_disconnect, a device still used by another view keeps its link.
    if (linked && !connected_elsewhere(v, g.path))
      bluez::call(g.path, kDevice, "Disconnect", nullptr, [](const bluez::Reply&) {});
  }
  // Device ids and handles of the old page stop working from here.
  v.grants.clear();
  v.handles.clear();
  v.handle_by_path.clear();
  v.notifying.clear();
}

void shutdown(View& v) {
  // Runs once: both the destroy signal and release_view reach it.
  if (v.closed) return;
  reset(v);
  v.closed = true;
  bluez::unwatch(v.watch);
  // Only a view that registered the handler unregisters it, so a view that found the name taken
  // leaves the handler of another view alone.
  if (v.message_signal) {
    g_signal_handler_disconnect(v.manager, v.message_signal);
    webkit_user_content_manager_unregister_script_message_handler(v.manager, kHandlerName);
  }
  // Drops the reference taken in attach.
  g_object_unref(v.manager);
  // Expired entries of other views are pruned as well.
  std::erase_if(views(), [&](const std::weak_ptr<View>& w) {
    auto p = w.lock();
    return !p || p.get() == &v;
  });
}

using Op = void (*)(View&, const json&, CallPtr);
const std::map<std::string, Op>& ops() {
  // The "op" field of a message selects one of these; any other op fails as kInvalid.
  static const std::map<std::string, Op> table = {
      {"getAvailability", op_availability},
      {"requestDevice", op_request_device},
      {"connect", op_connect},
      {"disconnect", op_disconnect},
      {"getPrimaryService", op_get_primary_service},
      {"getCharacteristic", op_get_characteristic},
      {"startNotifications", op_start_notifications},
      {"stopNotifications", op_stop_notifications},
      {"writeValue", op_write_value},
  };
  return table;
}

bool message_has_key(JSCValue* value, std::string_view key) {
  if (!value || !jsc_value_is_object(value)) return false;
  // The message must be an object with a string "key" that same_key finds equal to the launch's
  // key.
  JSCValue* given = jsc_value_object_get_property(value, "key");
  bool ok = false;
  if (given && jsc_value_is_string(given)) {
    gchar* text = jsc_value_to_string(given);
    ok = text && same_key(text, key);
    g_free(text);
  }
  if (given) g_object_unref(given);
  return ok;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  View& v = *static_cast<View*>(data);
  // Made first, so that every path, refusals included, answers the reply.
  auto call = std::make_shared<Call>(reply, jsc_value_get_context(value));
  // Only the script of the top frame has the key: a message without it comes from a
  // page script or another frame (a sandboxed or foreign one included), not from the page's API.
  if (!message_has_key(value, v.key) || !v.is_local()) return fail(*call, kDisallowed), TRUE;
  json msg;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    // Parsed without exceptions; text that is not valid JSON gives a discarded value, which is not
    // an object and fails as kInvalid.
    msg = json::parse(text, nullptr, false);
    g_free(text);
  }
  const auto op = msg.is_object() ? string_field(msg, "op") : std::nullopt;
  auto it = op ? ops().find(*op) : ops().end();
  if (it == ops().end()) return fail(*call, kInvalid), TRUE;
  it->second(v, msg, call);
  // TRUE tells WebKit that the reply is handled here, at once or from a later callback.
  return TRUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Each committed load starts a new document, so the last one's state goes.
  if (event == WEBKIT_LOAD_COMMITTED) reset(*static_cast<View*>(data));
}

void on_view_destroy(GtkWidget*, gpointer data) { shutdown(*static_cast<View*>(data)); }

void release_view(gpointer data) {
  // The holder is the one strong owner that attach puts on the web view; deleting it after
  // shutdown may free the View.
  auto* holder = static_cast<std::shared_ptr<View>*>(data);
  shutdown(**holder);
  delete holder;
}

}  // namespace

void attach(WebKitWebView* view, WebKitUserContentManager* manager, GtkWindow* parent, std::string_view key,
            std::function<bool()> is_local) {
  auto v = std::make_shared<View>();
  // Lets on_page callbacks and the registry find the view without keeping it alive.
  v->self = v;
  v->web_view = view;
  // Kept referenced until shutdown, which still needs the manager to unregister the handler.
  v->manager = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
  v->parent = parent;
  v->is_local = std::move(is_local);
  v->key = std::string(key);

  // Registering fails when the name is already registered on this manager; message_signal then
  // stays 0, so no message is served and shutdown skips unregistering.
  if (webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr)) {
    v->message_signal = g_signal_connect(manager, "script-message-with-reply-received::shellBluetooth",
                                         G_CALLBACK(on_message), v.get());
  } else {
    warn("the Bluetooth message handler is taken; this view gets no Bluetooth");
  }
  std::string source(shell_js::bluetooth);
  // Only the first placeholder is replaced; 12 is the length of "@INVOKE_KEY@".
  if (auto at = source.find("@INVOKE_KEY@"); at != source.npos) source.replace(at, 12, key);
  // Injected into the top frame only, at document start, so that the script and its key exist
  // before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // Holds the view weakly; changes that come after the view has been freed are dropped.
  v->watch = bluez::watch([weak = std::weak_ptr<View>(v)](const bluez::Change& change) {
    if (auto state = weak.lock()) on_change(*state, change);
  });
  // The raw pointer stays valid because the holder attached to the same web view keeps the View
  // alive at least as long as these signals can fire.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), v.get());
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), v.get());
  // Listed for connected_elsewhere before the holder is attached.
  views().push_back(v);
  // The system bus is first reached by the page's first call, not here: pages that never
  // use Bluetooth never touch it.
  g_object_set_data_full(G_OBJECT(view), "shell-bluetooth", new std::shared_ptr<View>(v), release_view);
}

}  // namespace shell::bluetooth
