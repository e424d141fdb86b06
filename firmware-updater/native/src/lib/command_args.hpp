// Reading the argument objects of the updater's page calls.
#pragma once

#include <shell/shell.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace app_lib {

// The text under `key` of the call's argument object, or the whole rejection text:
// "invalid args `<key>` for command `<command>`: <cause>".
std::expected<std::string, std::string> read_text_arg(const shell::Payload& payload, std::string_view command,
                                                      std::string_view key);

// download_firmware's object: {"firmwareUrl": text}.
struct DownloadFirmwareArgs {
  std::string firmware_url;
};
// flash_device's object: {"ip": text, "endpoint": text}.
struct FlashDeviceArgs {
  std::string ip;
  std::string endpoint;
};

// Keys read in order; the first failing one is the rejection.
std::expected<DownloadFirmwareArgs, std::string> read_download_firmware_args(const shell::Payload& payload,
                                                                             std::string_view command);
std::expected<FlashDeviceArgs, std::string> read_flash_device_args(const shell::Payload& payload,
                                                                   std::string_view command);

}  // namespace app_lib
