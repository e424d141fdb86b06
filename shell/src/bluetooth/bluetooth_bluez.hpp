// The process's one view of BlueZ (org.bluez on the system bus): its object tree kept
// by a GDBusObjectManagerClient, asynchronous method calls, change notices.
// Everything runs on the main loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bluetooth::bluez {

inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kService = "org.bluez.GattService1";
inline constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";

// Runs `then` once the object tree is known (false: no system bus).
void when_ready(std::function<void(bool ok)> then);

// One change of the tree. `changed` (a{sv}) is set for Properties only, borrowed.
struct Change {
  enum class Kind { Added, Removed, Properties } kind;
  std::string path;
  std::string interface;
  GVariant* changed = nullptr;
};
using Watcher = std::function<void(const Change&)>;
int watch(Watcher watcher);
void unwatch(int id);

// Paths of the objects that have `interface`, sorted.
std::vector<std::string> objects_with(const char* interface);
bool has(const std::string& path, const char* interface);

// Cached properties; none when the object, the interface or the property is missing.
std::optional<std::string> get_string(const std::string& path, const char* interface, const char* name);
std::optional<bool> get_bool(const std::string& path, const char* interface, const char* name);
std::vector<std::string> get_strings(const std::string& path, const char* interface, const char* name);
std::vector<std::uint8_t> bytes_of(GVariant* value);  // an "ay" value, else empty

struct CallError {
  std::string name;     // the D-Bus error name, e.g. "org.bluez.Error.Failed"
  std::string message;
};
using Reply = std::expected<GVariant*, CallError>;  // the reply tuple, borrowed for the callback
// Calls a method of org.bluez; `params` is a floating tuple or null.
void call(const std::string& path, const char* interface, const char* method, GVariant* params,
          std::function<void(const Reply&)> done);

// Discovery on `adapter` (LE only), shared by every chooser of the process.
void start_discovery(const std::string& adapter);
void stop_discovery(const std::string& adapter);

}  // namespace shell::bluetooth::bluez
