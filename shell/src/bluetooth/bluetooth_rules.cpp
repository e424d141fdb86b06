/*
 * Checks the JSON options a page passes to requestDevice, and holds the rules for matching devices
 * and for turning errors into DOM errors afterwards. parse_request_options checks the top level,
 * parse_filter checks each filter, and name_field and uuid_list check the members. The first
 * failure is returned as a DomError whose message starts with the requestDevice context, and no
 * partly parsed result is returned. matches and allowed_services then work on the parsed
 * RequestOptions. write_type, connect_error and gatt_error turn characteristic flags and BlueZ
 * D-Bus error names into a write type or a DOM error.
 */
#include "bluetooth_rules.hpp"

#include <algorithm>
#include <map>

namespace shell::bluetooth {
namespace {

using nlohmann::json;

constexpr std::string_view kRequestContext = "Failed to execute 'requestDevice' on 'Bluetooth': ";
// Counts bytes of the UTF-8 string, not characters. A name of 100 three-byte characters is 300
// bytes and is rejected.
constexpr std::size_t kMaxNameBytes = 248;

DomError type_error(std::string_view context, std::string_view text) {
  return {"TypeError", std::string(context) + std::string(text)};
}

// The strings of a JSON array, each checked as a UUID.
std::expected<std::vector<std::string>, DomError> uuid_list(const json& value, std::string_view what) {
  if (!value.is_array()) return std::unexpected(type_error(kRequestContext, std::string(what) + " must be a sequence."));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto uuid = check_uuid(item, UuidKind::Service, kRequestContext);
    if (!uuid) return std::unexpected(uuid.error());
    out.push_back(*uuid);
  }
  return out;
}

// An absent key gives none. A present one must be a string of at most 248 bytes; an empty string
// passes here.
std::expected<std::optional<std::string>, DomError> name_field(const json& filter, const char* key) {
  if (!filter.contains(key)) return std::nullopt;
  const json& v = filter.at(key);
  if (!v.is_string()) return std::unexpected(type_error(kRequestContext, std::string("'") + key + "' must be a string."));
  auto text = v.get<std::string>();
  if (text.size() > kMaxNameBytes)
    return std::unexpected(type_error(kRequestContext, "A device name can't be longer than 248 bytes."));
  return text;
}

// Checks run in a fixed order: data filters are refused as NotSupportedError before anything else,
// then name, namePrefix and services. For example, {"name":"A","services":[]} fails on services.
std::expected<DeviceFilter, DomError> parse_filter(const json& f) {
  if (!f.is_object()) return std::unexpected(type_error(kRequestContext, "A filter must be a dictionary."));
  if (f.contains("manufacturerData") || f.contains("serviceData"))
    return std::unexpected(DomError{"NotSupportedError", std::string(kRequestContext) +
                                                             "Filters on manufacturer or service data are not supported."});
  DeviceFilter out;
  auto name = name_field(f, "name");
  if (!name) return std::unexpected(name.error());
  out.name = *name;
  auto prefix = name_field(f, "namePrefix");
  if (!prefix) return std::unexpected(prefix.error());
  out.name_prefix = *prefix;
  // An empty namePrefix is refused, while an empty name is kept and matches only devices named "".
  if (out.name_prefix && out.name_prefix->empty())
    return std::unexpected(type_error(kRequestContext, "'namePrefix', if present, must be non-empty."));
  if (f.contains("services")) {
    auto services = uuid_list(f.at("services"), "'services'");
    if (!services) return std::unexpected(services.error());
    if (services->empty())
      return std::unexpected(type_error(kRequestContext, "'services', if present, must contain at least one service."));
    out.services = std::move(*services);
  }
  // services is tested by presence, since an empty list was already refused above.
  if (!out.name && !out.name_prefix && !f.contains("services"))
    return std::unexpected(type_error(kRequestContext, "A filter must restrict the devices in some way."));
  return out;
}

}  // namespace

// Accepts only the full 36-character form: dashes at 8, 13, 18 and 23 and lowercase hex digits
// elsewhere. An uppercase digit or a short alias such as 0x1234 returns false.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Changes ASCII A to Z only, whatever the locale.
std::string to_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::expected<std::string, DomError> check_uuid(const json& value, UuidKind kind, std::string_view context) {
  // A non-string value is shown in the message as its JSON dump, so the number 4660 appears as
  // 4660; kind changes only the wording.
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (value.is_string() && is_uuid(text)) return text;
  const bool service = kind == UuidKind::Service;
  return std::unexpected(type_error(
      context, std::string("Invalid ") + (service ? "Service" : "Characteristic") + " name: '" + text +
                   "'. It must be a valid UUID alias (e.g. 0x1234), UUID (lowercase hex characters e.g. "
                   "'00001234-0000-1000-8000-00805f9b34fb'), or recognized standard name from "
                   "https://www.bluetooth.com/specifications/gatt/" +
                   (service ? "services e.g. 'alert_notification'." : "characteristics e.g. 'aerobic_heart_rate_lower_limit'.")));
}

std::expected<RequestOptions, DomError> parse_request_options(const json& options) {
  if (!options.is_object()) return std::unexpected(type_error(kRequestContext, "The options must be a dictionary."));
  RequestOptions out;
  // Whether filters is present counts, not its value; a later check rejects a filters member that
  // is not a non-empty array.
  const bool has_filters = options.contains("filters");
  if (options.contains("acceptAllDevices")) {
    if (!options.at("acceptAllDevices").is_boolean())
      return std::unexpected(type_error(kRequestContext, "'acceptAllDevices' must be a boolean."));
    out.accept_all_devices = options.at("acceptAllDevices").get<bool>();
  }
  // The two must differ. {} fails, and so does filters together with acceptAllDevices true;
  // acceptAllDevices false with filters passes.
  if (has_filters == out.accept_all_devices)
    return std::unexpected(type_error(
        kRequestContext, "Either 'filters' should be present or 'acceptAllDevices' should be true, but not both."));
  if (has_filters) {
    const json& filters = options.at("filters");
    if (!filters.is_array()) return std::unexpected(type_error(kRequestContext, "'filters' must be a sequence."));
    if (filters.empty())
      return std::unexpected(type_error(kRequestContext, "'filters' member must be non-empty to find any devices."));
    for (const auto& f : filters) {
      auto filter = parse_filter(f);
      if (!filter) return std::unexpected(filter.error());
      out.filters.push_back(std::move(*filter));
    }
  }
  // optionalServices may be an empty array.
  if (options.contains("optionalServices")) {
    auto services = uuid_list(options.at("optionalServices"), "'optionalServices'");
    if (!services) return std::unexpected(services.error());
    out.optional_services = std::move(*services);
  }
  return out;
}

// A device matches when any single filter matches. Within a filter, every given condition must
// hold. A device without a name fails any name or prefix condition.
bool matches(const RequestOptions& options, const Advertised& device) {
  if (options.accept_all_devices) return true;
  return std::ranges::any_of(options.filters, [&](const DeviceFilter& f) {
    if (f.name && (!device.name || *device.name != *f.name)) return false;
    if (f.name_prefix && (!device.name || !device.name->starts_with(*f.name_prefix))) return false;
    return std::ranges::all_of(f.services, [&](const std::string& s) {
      // Only the device side is lowercased, because the filter UUIDs passed is_uuid and are
      // already lowercase. A filter with no services passes this test at once.
      return std::ranges::any_of(device.uuids, [&](const std::string& u) { return to_lower(u) == s; });
    });
  });
}

// The union of the optional services and all filter services, sorted and with duplicates removed.
// Optional [b,a] with a filter [a] gives [a,b].
std::vector<std::string> allowed_services(const RequestOptions& options) {
  std::vector<std::string> out = options.optional_services;
  for (const auto& f : options.filters) out.insert(out.end(), f.services.begin(), f.services.end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Any kind other than WithoutResponse prefers "request" when the write flag is there. A kind that
// allows both falls back to "command". WithResponse with only write-without-response fails with
// NotSupportedError.
std::expected<std::string, DomError> write_type(WriteKind kind, std::span<const std::string> flags) {
  auto has = [&](std::string_view f) { return std::ranges::find(flags, f) != flags.end(); };
  const bool with = has("write");
  const bool without = has("write-without-response");
  if (kind != WriteKind::WithoutResponse && with) return "request";
  if (kind != WriteKind::WithResponse && without) return "command";
  return std::unexpected(DomError{"NotSupportedError", std::string(kNotPermittedText)});
}

// Every connect failure is a NetworkError. An unlisted name gets the generic text, and a local or
// remote time-out gets the same text as NoReply.
DomError connect_error(std::string_view dbus_error) {
  static const std::map<std::string_view, std::string_view> texts = {
      {"org.bluez.Error.InProgress", "Connection already in progress."},
      {"org.bluez.Error.AuthenticationCanceled", "Authentication canceled."},
      {"org.bluez.Error.AuthenticationFailed", "Authentication failed."},
      {"org.bluez.Error.AuthenticationRejected", "Authentication rejected."},
      {"org.bluez.Error.AuthenticationTimeout", "Authentication timeout."},
      {"org.bluez.Error.DoesNotExist", "Bluetooth Device is no longer in range."},
      {"org.freedesktop.DBus.Error.UnknownObject", "Bluetooth Device is no longer in range."},
      {"org.freedesktop.DBus.Error.NoReply", "Connection attempt failed."},
      {"org.freedesktop.DBus.Error.Timeout", "Connection attempt failed."},
  };
  auto it = texts.find(dbus_error);
  return {"NetworkError", std::string(it != texts.end() ? it->second : "Connection failed for unknown reason.")};
}

// Unlisted names become NetworkError with the unknown text. That includes the D-Bus Failed name
// that on_reply gives local failures, which is distinct from org.bluez.Error.Failed.
DomError gatt_error(std::string_view dbus_error) {
  static const std::map<std::string_view, DomError> errors = {
      {"org.bluez.Error.Failed", {"NetworkError", "GATT operation failed for unknown reason."}},
      {"org.bluez.Error.InProgress", {"NetworkError", "GATT operation already in progress."}},
      {"org.bluez.Error.NotPermitted", {"NotSupportedError", std::string(kNotPermittedText)}},
      {"org.bluez.Error.NotSupported", {"NotSupportedError", "GATT Error: Not supported."}},
      {"org.bluez.Error.InvalidValueLength", {"InvalidModificationError", "GATT Error: invalid attribute length."}},
      {"org.bluez.Error.NotAuthorized", {"SecurityError", "GATT operation not authorized."}},
      {"org.bluez.Error.NotPaired", {"NetworkError", "GATT Error: Not paired."}},
  };
  auto it = errors.find(dbus_error);
  return it != errors.end() ? it->second : DomError{"NetworkError", "GATT Error Unknown."};
}

}  // namespace shell::bluetooth
