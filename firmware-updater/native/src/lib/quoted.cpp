/*
 * Produces a double-quoted, escaped form of a text for people to read. quoted_form walks the input
 * one UTF-8 sequence at a time and uses decode_utf8 to get each sequence's length and code point.
 * Well-formed sequences are kept or escaped by code point. A byte that starts no well-formed
 * sequence is written as \xHH and consumed alone, so decoding resumes at the very next byte.
 */
#include "quoted.hpp"

#include <cstdint>
#include <cstdio>

namespace app_lib {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point;
// 0 when the first byte does not begin one.
std::size_t decode_utf8(std::string_view s, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Lead bytes C0 and C1 are excluded because they could only begin overlong two-byte forms.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF (F4 90 80 80
  // gives 0x110000) and UTF-16 surrogates.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, cp);
    char buffer[16];
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(text[0])));
      out += buffer;
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace app_lib
