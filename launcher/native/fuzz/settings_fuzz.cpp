// Any bytes into the settings reader: it must not crash, leak or overflow its stack,
// and what it accepts must print.
#include "settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = launcher::parse_app_settings(text);
  if (parsed) {
    const std::string shown = launcher::debug_text(*parsed);
    if (shown.rfind("AppSettings { url: \"", 0) != 0) std::abort();
  } else if (parsed.error().line == 0 || parsed.error().column == 0) {
    std::abort();
  }
  // The debug text takes any bytes, valid UTF-8 or not.
  (void)launcher::debug_quoted(text);
  return 0;
}
