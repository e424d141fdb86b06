// flash_device: post the stored firmware file to the glasses and judge their answer.
#pragma once

#include "app_state.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace app_lib {

// Internal knobs for tests; the page can never set them.
struct FlashOptions {
  std::uint16_t port = 80;
  std::chrono::milliseconds io_timeout{120000};
  std::chrono::milliseconds success_pause{10000};
};

CommandResult flash_device(const std::string& ip, const std::string& endpoint, AppState& state,
                           const FlashOptions& options = {});

}  // namespace app_lib
