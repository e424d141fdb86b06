/*
 * Turns a page call's payload into the updater's typed command arguments. read_cause checks in
 * order for a bytes payload, then a missing key or a non-object, then a value that is not a
 * string, and returns only the cause. read_text_arg puts the key and the command in front of that
 * cause. Each command's reader reads its keys one at a time through read_text_arg and stops at the
 * first rejection.
 */
#include "command_args.hpp"

namespace app_lib {

namespace {

// How a value that is no string is named in the rejection.
std::string describe(const shell::json& value) {
  // The scalar types name their value through dump(): true gives "boolean `true`", and 42 gives
  // "integer `42`".
  switch (value.type()) {
    case shell::json::value_t::null:
      return "null";
    case shell::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case shell::json::value_t::number_integer:
    case shell::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case shell::json::value_t::number_float:
      // dump() keeps a decimal point or an exponent: 1.0 stays "1.0".
      return "floating point `" + value.dump() + "`";
    case shell::json::value_t::array:
      return "sequence";
    case shell::json::value_t::object:
      return "map";
    case shell::json::value_t::binary:
      return "byte array";
    // read_cause calls this only for values that are not strings; both of these cases end as
    // "unknown value".
    case shell::json::value_t::string:
    case shell::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::expected<std::string, std::string> read_cause(const shell::Payload& payload, std::string_view command,
                                                   std::string_view key) {
  // a. Raw bytes hold no keys at all.
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload))
    return std::unexpected("command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");

  // b. Exact key, with case; a payload that is no object has none.
  const auto& object = std::get<shell::json>(payload);
  const auto it = object.find(key);
  // The match is exact, case included: "firmwareURL" is missing when "firmwareUrl" is asked for.
  if (!object.is_object() || it == object.end())
    return std::unexpected("command " + std::string(command) + " missing required key " + std::string(key));

  // c. Only a JSON string is a text.
  if (!it->is_string()) return std::unexpected("invalid type: " + describe(*it) + ", expected a string");

  // d. Taken as it stands.
  return it->get<std::string>();
}

}  // namespace

std::expected<std::string, std::string> read_text_arg(const shell::Payload& payload, std::string_view command,
                                                      std::string_view key) {
  auto text = read_cause(payload, command, key);
  // For key ip, command flash_device and the value 5, the text is "invalid args `ip` for command
  // `flash_device`: invalid type: integer `5`, expected a string".
  if (!text)
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: " + text.error());
  return text;
}

std::expected<DownloadFirmwareArgs, std::string> read_download_firmware_args(const shell::Payload& payload,
                                                                             std::string_view command) {
  auto firmware_url = read_text_arg(payload, command, "firmwareUrl");
  if (!firmware_url) return std::unexpected(std::move(firmware_url.error()));
  return DownloadFirmwareArgs{std::move(*firmware_url)};
}

std::expected<FlashDeviceArgs, std::string> read_flash_device_args(const shell::Payload& payload,
                                                                   std::string_view command) {
  // ip is read before endpoint, so a payload that is bad in both reports only ip.
  auto ip = read_text_arg(payload, command, "ip");
  if (!ip) return std::unexpected(std::move(ip.error()));
  auto endpoint = read_text_arg(payload, command, "endpoint");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return FlashDeviceArgs{std::move(*ip), std::move(*endpoint)};
}

}  // namespace app_lib
