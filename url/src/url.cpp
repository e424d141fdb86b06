// Failure texts, percent-encoding, UTF-8 helpers, accessors and the serializer.
#include <weburl/url.hpp>

#include "internal.hpp"

namespace weburl {

// Each enumerator has its own text; the return after the switch covers values outside the
// enumeration.
std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::EmptyHost: return "empty host";
    case Failure::InvalidDomain: return "invalid international domain name";
    case Failure::InvalidPort: return "invalid port number";
    case Failure::InvalidIpv4: return "invalid IPv4 address";
    case Failure::InvalidIpv6: return "invalid IPv6 address";
    case Failure::InvalidDomainCharacter: return "invalid domain character";
    case Failure::RelativeWithoutBase: return "relative URL without a base";
    case Failure::RelativeWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case Failure::OpaqueHostSet: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case Failure::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port, so a file URL never has its port dropped.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool is_special(const Url& url) { return is_special_scheme(url.scheme); }

std::optional<std::string> host(const Url& url) {
  if (url.host_kind == HostKind::None) return std::nullopt;
  if (url.host_kind == HostKind::Empty) return std::string();
  return url.host;
}

std::optional<std::uint16_t> port(const Url& url) { return url.port; }

std::string pathname(const Url& url) {
  if (url.opaque_path) return url.path.empty() ? std::string() : url.path.front();
  std::string out;
  for (const auto& seg : url.path) {
    out += '/';
    out += seg;
  }
  return out;
}

// The reserve adds separator room and one byte per segment for its '/'; it affects only
// allocation, not the result.
std::string serialize(const Url& url, bool exclude_fragment) {
  std::string out;
  std::size_t size = url.scheme.size() + url.username.size() + url.password.size() +
                     url.host.size() + 16 + url.path.size();
  for (const auto& seg : url.path) size += seg.size();
  if (url.query) size += url.query->size() + 1;
  if (url.fragment) size += url.fragment->size() + 1;
  out.reserve(size);

  out += url.scheme;
  out += ':';
  if (url.host_kind != HostKind::None) {
    out += "//";
    // '@' is written only when the username or the password is non-empty, and ':' only when the
    // password is non-empty.
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  if (url.opaque_path) {
    if (!url.path.empty()) out += url.path.front();
  } else {
    // Without a host, a path starting with an empty segment would serialize as "//", which reads
    // back as an authority; "/." prevents it, e.g. path ["", "x"] in scheme "foo" gives
    // "foo:/.//x".
    if (url.host_kind == HostKind::None && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    for (const auto& seg : url.path) {
      out += '/';
      out += seg;
    }
  }
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (!exclude_fragment && url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

namespace detail {

namespace {
// Built at compile time; bit k of bits[c] means byte c is in the set with flag value 1<<k. The
// sets nest: userinfo contains path, path contains query, and query contains the C0 control set.
struct EncodeTable {
  std::uint8_t bits[128] = {};
  constexpr EncodeTable() {
    for (int c = 0; c < 128; ++c) {
      std::uint8_t b = 0;
      // 0x3F sets all six flags.
      if (c < 0x20 || c == 0x7F) b = 0x3F;  // C0 controls and DEL: in every set
      bits[c] = b;
    }
    auto add = [this](const char* chars, std::uint8_t flags) {
      for (const char* p = chars; *p; ++p) bits[static_cast<unsigned char>(*p)] |= flags;
    };
    // fragment: C0 control + space " < > `
    add(" \"<>`", kFragment);
    // query: C0 control + space " # < >; special-query adds '
    add(" \"#<>", kQuery | kSpecialQuery | kPath | kUserinfo);
    // The special-query set is the query set plus the apostrophe.
    add("'", kSpecialQuery);
    // path: query + ? ^ ` { }
    add("?^`{}", kPath | kUserinfo);
    // userinfo: path + / : ; = @ [ \ ] |
    add("/:;=@[\\]|", kUserinfo);
  }
};
constexpr EncodeTable kTable;
constexpr char kHex[] = "0123456789ABCDEF";
}  // namespace

// DEL and every non-ASCII byte are in every set, so the table is only indexed below 0x7F.
bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b >= 0x7F) return true;
  return (kTable.bits[b] & set) != 0;
}

// A byte in the set is written as three characters, e.g. a space in kPath becomes "%20" and 0xC3
// becomes "%C3".
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (in_encode_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  } else {
    out += static_cast<char>(b);
  }
}

namespace {
// Length of the well-formed UTF-8 sequence at s[i], or 0 when ill-formed;
// `consumed` receives how many bytes form the maximal subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // The bounds for the second byte exclude overlong forms (E0, F0), surrogates (ED) and code
  // points above U+10FFFF (F4); after the second byte, the range widens back to 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, and each is replaced on its
    // own.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // consumed grows with each valid continuation, so "E2 82 41" replaces "E2 82" with one U+FFFD
    // and then keeps the 'A'.
    consumed = k + 1;
  }
  return need + 1;
}
}  // namespace

void append_sanitized_utf8(std::string& out, std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    // Copy ASCII runs quickly.
    std::size_t j = i;
    while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
    out.append(in.data() + i, j - i);
    i = j;
    if (i >= in.size()) break;
    std::size_t consumed;
    const std::size_t len = utf8_sequence(in, i, consumed);
    if (len) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
}

// Uses the same decoder as append_sanitized_utf8, so the input is valid exactly when sanitizing
// would leave it unchanged.
bool is_valid_utf8(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t consumed;
    const std::size_t len = utf8_sequence(in, i, consumed);
    if (!len) return false;
    i += len;
  }
  return true;
}

}  // namespace detail
}  // namespace weburl
