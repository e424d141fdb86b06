// flash_device: post the stored firmware file to the glasses and judge their answer.
#pragma once

#include "app_state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace app_lib {

// The glasses' answer is judged as it arrives and never kept whole: after this much of
// it without "200 OK" the upload has failed, and a failure text quotes at most the
// answer's first kAnswerExcerpt bytes.
inline constexpr std::size_t kAnswerLimit = std::size_t{1} << 20;
inline constexpr std::size_t kAnswerExcerpt = 4096;

// Internal knobs for tests; the page can never set them.
struct FlashOptions {
  std::uint16_t port = 80;
  // A read that gets no byte, or a send that moves no byte toward the glasses, for this
  // long fails with the system's time-out.
  std::chrono::milliseconds io_timeout{120000};
  std::chrono::milliseconds success_pause{10000};
};

CommandResult flash_device(const std::string& ip, const std::string& endpoint, AppState& state,
                           const FlashOptions& options = {});

}  // namespace app_lib
