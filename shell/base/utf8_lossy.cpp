#include <shell/base.hpp>

#include <cstddef>
#include <cstdint>

namespace shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts and the allowed range of its second byte;
// 0 for a byte that can never start one.
struct Lead {
  std::size_t length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

Lead classify(std::uint8_t b) {
  if (b <= 0x7F) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = classify(static_cast<std::uint8_t>(bytes[i]));
    if (lead.length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    // Take bytes while they continue a well-formed sequence; a sequence cut short is
    // one maximal subpart and gets one replacement, the byte that broke it starts anew.
    std::size_t taken = 1;
    while (taken < lead.length && i + taken < bytes.size()) {
      const auto b = static_cast<std::uint8_t>(bytes[i + taken]);
      const std::uint8_t low = taken == 1 ? lead.second_low : std::uint8_t{0x80};
      const std::uint8_t high = taken == 1 ? lead.second_high : std::uint8_t{0xBF};
      if (b < low || b > high) break;
      ++taken;
    }
    if (taken == lead.length)
      text.append(bytes.substr(i, taken));
    else
      text += kReplacement;
    i += taken;
  }
  return text;
}

}  // namespace shell
