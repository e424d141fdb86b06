// Internals shared by the weburl sources (not installed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <weburl/url.hpp>

namespace weburl::detail {

// Percent-encode sets of the URL Standard, as bit flags over ASCII bytes;
// every byte >= 0x7F is in every set (the C0 control set includes > U+007E).
enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

bool in_encode_set(unsigned char b, EncodeSet set);
// Appends the byte, percent-encoded ("%XX", upper-case hex) when in `set`.
void append_encoded(std::string& out, unsigned char b, EncodeSet set);

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts, as
// the Encoding Standard's decoder does) and appends the result to `out`.
void append_sanitized_utf8(std::string& out, std::string_view in);
bool is_valid_utf8(std::string_view in);

// The host parser on (sanitized) UTF-8.
expected<Host, Failure> parse_host_utf8(std::string_view input, bool is_opaque);

bool has_forbidden_domain_code_point(std::string_view s);

// The limit of every URL's serialization, 2^32 - 1 bytes.
inline constexpr std::uint64_t kMaxUrlLength = 0xFFFFFFFFull;

}  // namespace weburl::detail
