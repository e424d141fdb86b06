// The updater's shared state between its two commands.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace app_lib {

struct AppState {
  std::mutex lock;
  std::optional<std::filesystem::path> firmware_path;  // the last firmware file saved
};

// Every command ends with a success text or an error text.
using CommandResult = std::expected<std::string, std::string>;

}  // namespace app_lib
