// download_firmware: fetch the firmware image into firmware.bin in the temporary folder.
#pragma once

#include "app_state.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace app_lib {

CommandResult download_firmware(const std::string& firmware_url, AppState& state);

// Internal knobs for tests and benchmarks; the page can never set them.
struct DownloadOptions {
  // Trust the certificates in this PEM file in place of the system's.
  std::optional<std::filesystem::path> ca_bundle;
};

CommandResult download_firmware(const std::string& firmware_url, AppState& state,
                                const DownloadOptions& options);

}  // namespace app_lib
