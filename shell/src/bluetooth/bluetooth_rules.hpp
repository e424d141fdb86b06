// Web Bluetooth rules that need no bus or window: request options, device filters,
// write types and the error texts pages see.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bluetooth {

// A failure as the page sees it: a DOMException name (or "TypeError") and its message.
struct DomError {
  std::string name;
  std::string message;
};

inline constexpr std::string_view kCancelledText = "User cancelled the requestDevice() chooser.";
inline constexpr std::string_view kNoAdapterText = "Bluetooth adapter not available.";
inline constexpr std::string_view kDisconnectedText =
    "GATT Server is disconnected. Cannot perform GATT operations. (Re)connect first with "
    "`device.gatt.connect`.";
inline constexpr std::string_view kNotPermittedText = "GATT operation not permitted.";

// A 128-bit UUID in the standard text form, lower case.
bool is_uuid(std::string_view text);
std::string to_lower(std::string_view text);

// A service or characteristic UUID from the page: the text itself when valid, else the
// TypeError of `method` ("Failed to execute 'getPrimaryService' on ...").
enum class UuidKind { Service, Characteristic };
std::expected<std::string, DomError> check_uuid(const nlohmann::json& value, UuidKind kind,
                                                std::string_view context);

struct DeviceFilter {
  std::optional<std::string> name;
  std::optional<std::string> name_prefix;
  std::vector<std::string> services;
};

struct RequestOptions {
  std::vector<DeviceFilter> filters;
  bool accept_all_devices = false;
  std::vector<std::string> optional_services;
};

// Checks the options of requestDevice() as the page script forwards them (UUIDs already
// resolved to their full form).
std::expected<RequestOptions, DomError> parse_request_options(const nlohmann::json& options);

// What BlueZ knows of a device.
struct Advertised {
  std::optional<std::string> name;
  std::vector<std::string> uuids;
};
bool matches(const RequestOptions& options, const Advertised& device);

// The services a page may use on a device it chose with `options`.
std::vector<std::string> allowed_services(const RequestOptions& options);

enum class WriteKind { Any, WithResponse, WithoutResponse };
// BlueZ's WriteValue "type" for a write of `kind` to a characteristic with `flags`.
std::expected<std::string, DomError> write_type(WriteKind kind, std::span<const std::string> flags);

// Texts for BlueZ's error names, from Device1.Connect and from the GATT methods.
DomError connect_error(std::string_view dbus_error);
DomError gatt_error(std::string_view dbus_error);

}  // namespace shell::bluetooth
