// The host parser: IPv6, opaque hosts, domains (through domain-to-ASCII) and
// IPv4 in all its number forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <weburl/url.hpp>

#include "internal.hpp"

namespace weburl {
namespace detail {
namespace {

// Only ASCII bytes are listed, so a byte at 0x80 or above is never forbidden here; opaque hosts
// are checked against this set byte by byte.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The domain set adds every C0 control, '%' and DEL to the host set; it is applied to the ASCII
// result of domain_to_ascii, after percent-decoding.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv6 parser; the input is what lies between "[" and "]".
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // Zero-initialised so that the pieces a "::" stands for stay zero once the others are moved.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon must be part of "::"; a lone ":" fails. The compression point is then the
  // piece index after the increment.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    // A second "::" fails; compress records the piece index at which the zero run is inserted
    // later.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece; a fifth digit is then neither '.', ':' nor the end, so
    // it fails below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // Embedded IPv4: the digits just read as hex are reread as the first decimal number. Two
    // pieces must remain free, hence piece_index at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // A number with a leading zero fails: "01" finds ipv4_piece already 0 when the '1'
          // comes.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon fails ("1:"), but "1::" passes here and sets compress on the next
      // turn of the loop.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces parsed after the compression point move to the end. For "1::2": address is
    // {1,2,0,...}, compress 1, piece_index 2, so one swap of address[7] and address[1] gives
    // {1,0,0,0,0,0,0,2}.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is never compressed; the strict comparison keeps
  // the first of two equally long runs.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its ':', so one more gives "::"; at the start
      // nothing precedes it, hence "::". {1,0,0,0,0,0,0,2} becomes "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    // Digits are collected least significant first and written in reverse, giving lower-case hex
    // without leading zeros.
    do {
      buf[len++] = kHexLower[v & 15];
      v >>= 4;
    } while (v);
    while (len) out += buf[--len];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv4 number parser; values are saturated above 2^32 (every such value fails
// the range checks anyway), so any number of digits is fine.
constexpr std::uint64_t kSaturated = 1ull << 40;
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x"/"0X" selects hex, any other leading "0" followed by more characters selects octal; a bare
  // "0x" leaves nothing and yields 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    const int c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10) {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = static_cast<unsigned>(c - '0');
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = static_cast<unsigned>(c - '0');
    }
    value = value * radix + d;
    // Saturation keeps the 64-bit value from overflowing however long the input; 2^40 is above
    // every limit parse_ipv4 checks.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  // The last dot-separated part, ignoring one trailing empty part.
  if (s.empty()) return false;
  std::string_view rest = s;
  if (rest.back() == '.') rest.remove_suffix(1);
  const std::size_t dot = rest.rfind('.');
  // "1.2.3.4." looks at "4"; "example.com" looks at "com", which no radix accepts, so false. An
  // empty last part also yields false.
  const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::string_view rest = s;
  // Only one trailing dot is dropped: in "1.2.3.4.." the remaining empty part fails
  // parse_ipv4_number.
  if (!rest.empty() && rest.back() == '.' && rest.size() > 1) {
    rest.remove_suffix(1);  // a trailing empty part is dropped (when not the only part)
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = rest.find('.', start);
    const std::string_view part = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before the fifth part is parsed, so "1.2.3.4.5" fails without reading "5".
    if (count == 4) return std::nullopt;  // more than four parts
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  // Dotted decimal, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

}  // namespace

expected<Host, Failure> parse_host_utf8(std::string_view input, bool is_opaque) {
  // A bracketed IPv6 literal is tried first whatever the scheme; "[" alone or a missing "]" fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return unexpected(Failure::InvalidIpv6);
    const auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return unexpected(Failure::InvalidIpv6);
    return Host{HostKind::Ipv6, serialize_ipv6(*a)};
  }
  if (is_opaque) {
    for (char c : input) {
      // The forbidden check runs before encoding, so '%' and non-ASCII bytes stay allowed in an
      // opaque host, and only C0 controls and bytes outside ASCII are percent-encoded.
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return unexpected(Failure::InvalidDomainCharacter);
      }
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) append_encoded(out, static_cast<unsigned char>(c), kC0Control);
    // An empty opaque host becomes HostKind::Empty rather than an empty Opaque host.
    if (out.empty()) return Host{HostKind::Empty, {}};
    return Host{HostKind::Opaque, std::move(out)};
  }
  // Percent-decode, then UTF-8 decode without BOM (ill-formed bytes become U+FFFD).
  std::string bytes;
  bytes.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int c = static_cast<unsigned char>(input[i]);
    // A '%' without two hex digits after it is kept as is; "%41" becomes 'A'.
    if (c == '%' && i + 2 < input.size() &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      bytes += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                 hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      bytes += static_cast<char>(c);
    }
  }
  std::string domain;
  // Percent-decoding can produce ill-formed UTF-8 even from well-formed input, so the bytes are
  // sanitised again before domain_to_ascii.
  if (is_valid_utf8(bytes)) {
    domain = std::move(bytes);
  } else {
    domain.reserve(bytes.size() + 8);
    append_sanitized_utf8(domain, bytes);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return unexpected(ascii.error());
  // The number test runs on the ASCII result, after lower-casing or mapping, so "0X1F" is tested
  // as "0x1f".
  if (ends_in_a_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) return unexpected(Failure::InvalidIpv4);
    return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (char c : s) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace detail

// The raw bytes are sanitised into UTF-8 first, so ill-formed sequences reach parse_host_utf8 as
// U+FFFD.
expected<Host, Failure> parse_host(std::string_view input, bool is_opaque) {
  std::string clean;
  clean.reserve(input.size());
  detail::append_sanitized_utf8(clean, input);
  return detail::parse_host_utf8(clean, is_opaque);
}

}  // namespace weburl
