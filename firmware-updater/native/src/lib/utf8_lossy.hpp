// Lossy UTF-8 decoding of bytes received from a device.
#pragma once

#include <string>
#include <string_view>

namespace app_lib {

// The bytes as UTF-8 text, with U+FFFD in place of each maximal ill-formed
// subsequence (the replacement practice the Unicode standard recommends).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace app_lib
