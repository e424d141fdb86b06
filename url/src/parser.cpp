// The basic URL parser of the WHATWG URL Standard (no encoding override; the
// only state override supported is the host setter's, see set_host).
//
// The parser runs over UTF-8 bytes: the input is first made well-formed (every
// ill-formed sequence becomes U+FFFD), and since every non-ASCII code point
// is in every percent-encode set and is never a delimiter, handling its bytes
// one by one gives the same result as handling the code point. Every state
// does constant work per byte (buffers are cleared after use, path segments
// are popped, not searched), so the parser is linear in its input.
#include <cstdint>
#include <string>
#include <string_view>

#include <weburl/url.hpp>

#include "internal.hpp"

namespace weburl {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Sentinel that at() returns past either end of the input, so that each state can treat the end of
// input like a delimiter.
constexpr int kEOF = -1;

// States of the basic URL parser; run() moves between them one byte at a time, and a state that
// hands a byte to another state decrements p so the loop reads that byte again.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Checks for a two-byte drive letter such as "c:" or "C|"; the "|" form is accepted here and
// rewritten to ":" when it becomes the first path segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view in, std::size_t p) {
  if (p > in.size() || in.size() - p < 2) return false;
  if (!is_ascii_alpha(static_cast<unsigned char>(in[p])) || (in[p + 1] != ':' && in[p + 1] != '|')) return false;
  if (in.size() - p == 2) return true;
  const char c = in[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Case-insensitive ASCII comparison in which only `a` is folded, so `lower` must already be
// lower-case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Percent-encoded dots are still literal "%2e" in the segment buffer, because '%' is not in the
// path encode set, so both spellings are checked.
bool is_single_dot(std::string_view b) { return b == "." || iequals(b, "%2e"); }

bool is_double_dot(std::string_view b) {
  return b == ".." || iequals(b, ".%2e") || iequals(b, "%2e.") || iequals(b, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.path.empty()) return;
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  url.path.pop_back();
}

// Moves the host's serialization into the URL and records its kind, which decides whether
// serialize() writes an authority.
void set_host_of(Url& url, Host&& h) {
  url.host_kind = h.kind;
  url.host = std::move(h.serialized);
}

// Used where a relative reference keeps the base's authority: credentials, host and port are
// copied together.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.port = base.port;
}

// Parses a run of ASCII digits as a port; nothing when above 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  // The check after each digit keeps v below 655360, so a long run such as "000000080" cannot
  // overflow and parses as 80; "65536" fails on its last digit.
  std::uint32_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Input preparation: make the UTF-8 well-formed, optionally trim leading and
// trailing C0 controls and spaces, and remove every tab and newline.
std::string prepare(std::string_view input, bool trim) {
  // Only bytes up to 0x20 (C0 controls and space) are trimmed; non-ASCII whitespace is kept. The
  // host setter calls this with trim off.
  if (trim) {
    std::size_t a = 0, b = input.size();
    while (a < b && static_cast<unsigned char>(input[a]) <= 0x20) ++a;
    while (b > a && static_cast<unsigned char>(input[b - 1]) <= 0x20) --b;
    input = input.substr(a, b - a);
  }
  std::string clean;
  clean.reserve(input.size());
  // Sanitizing comes before the tab and newline removal; these bytes are ASCII, so removing them
  // cannot make the UTF-8 ill-formed.
  detail::append_sanitized_utf8(clean, input);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Sums the lengths that serialize() would write; the constant 10 covers "//", the ':' and '@' of
// credentials, and a ':' with up to five port digits, and each path segment adds one for its '/'.
std::uint64_t serialized_size(const Url& url) {
  std::uint64_t n = url.scheme.size() + 1 + url.username.size() + url.password.size() + url.host.size() + 10;
  for (const auto& s : url.path) n += s.size() + 1;
  if (url.query) n += url.query->size() + 1;
  if (url.fragment) n += url.fragment->size() + 1;
  return n;
}

// Holds the prepared input, the optional base and the URL being built. run() is the only entry
// point and is meant to be called once, since it moves url_ out on success.
class Parser {
 public:
  Parser(std::string in, const Url* base) : in_(std::move(in)), base_(base) {}

  expected<Url, Failure> run();

 private:
  // Returns the byte as 0..255 so that it compares correctly with character literals, and kEOF for
  // any index outside the input, including the negative index left by a restart.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                                                                 : kEOF;
  }
  // Every change of scheme goes through here so that special_ always matches url_.scheme.
  void set_scheme(std::string s) {
    url_.scheme = std::move(s);
    special_ = is_special_scheme(url_.scheme);
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Cached result of is_special_scheme for the current scheme; states such as Path and Host
  // consult it on every byte.
  bool special_ = false;
};

expected<Url, Failure> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // Flags of the Authority and Host states: whether an '@' was seen, whether the Host state is
  // inside "[...]", and whether a ':' has already split username from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());

  // The loop runs once more with p == n so that c is kEOF and the current state flushes its
  // buffer; for example, a last path segment is pushed only at that point.
  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // The first byte is not a letter, so it is read again by NoScheme as the start of a
          // relative reference.
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::File;
          } else if (special_ && base_ && base_->scheme == url_.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path = true;
            url_.path.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No ':' ended the scheme, so the buffered bytes were not a scheme; after ++p the whole
          // input is parsed again from index 0 as a relative reference, e.g. "a b" with a base.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (!base_) return unexpected(Failure::RelativeWithoutBase);
        // Against a base with an opaque path, only a reference that is just a fragment can be
        // resolved, e.g. "#x" relative to "mailto:a".
        if (base_->opaque_path && c != '#') return unexpected(Failure::RelativeWithOpaqueBase);
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.opaque_path = true;
          url_.path = base_->path;
          url_.query = base_->query;
          // The '#' is consumed here, so the Fragment state starts with the byte after it.
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (base_->scheme == "file") {
          state = State::File;
          --p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // The scheme is taken from the base even when the reference later brings its own
        // authority.
        set_scheme(base_->scheme);
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (special_ && c == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority(url_, *base_);
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEOF) {
            url_.query.reset();
            shorten_path(url_);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url_, *base_);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // After a special scheme, "//" is consumed here; otherwise the byte is re-read, so
        // "http:example.com" still reaches the authority.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A second "@" makes the first one part of the credentials
          // (the standard prepends "%40" to the buffer).
          if (at_sign_seen) (password_token_seen ? url_.password : url_.username) += "%40";
          // The buffer holds everything since the previous '@'. It is split at its first ':' only,
          // and each later ':' is percent-encoded into the password.
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username, static_cast<unsigned char>(b),
                           detail::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return unexpected(Failure::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // A ':' inside brackets belongs to an IPv6 literal, so "[::1]:8080" splits only at the ':'
        // after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return unexpected(Failure::EmptyHost);
          // The host is opaque for non-special schemes; a failure from the host parser is returned
          // unchanged.
          auto h = detail::parse_host_utf8(buffer, !special_);
          if (!h) return unexpected(h.error());
          set_host_of(url_, std::move(*h));
          buffer.clear();
          state = State::Port;
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p;
          if (special_ && buffer.empty()) return unexpected(Failure::EmptyHost);
          auto h = detail::parse_host_utf8(buffer, !special_);
          if (!h) return unexpected(h.error());
          set_host_of(url_, std::move(*h));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEOF || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer.empty()) {
            const auto port = parse_port_digits(buffer);
            if (!port) return unexpected(Failure::InvalidPort);
            url_.port = (port == default_port(url_.scheme)) ? std::nullopt : port;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return unexpected(Failure::InvalidPort);
        }
        break;

      case State::File:
        set_scheme("file");
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          } else if (c != kEOF) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(in_, static_cast<std::size_t>(p))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            if (!starts_with_windows_drive_letter(in_, static_cast<std::size_t>(p)) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
            url_.host_kind = base_->host_kind;
            url_.host = base_->host;
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEOF || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer stays: it starts the first segment
          } else if (buffer.empty()) {
            url_.host_kind = HostKind::Empty;
            url_.host.clear();
            state = State::PathStart;
          } else {
            auto h = detail::parse_host_utf8(buffer, false);
            if (!h) return unexpected(h.error());
            if (h->kind == HostKind::Domain && h->serialized == "localhost") *h = Host{HostKind::Empty, {}};
            set_host_of(url_, std::move(*h));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special_) {
          state = State::Path;
          // For special URLs one leading '/' or '\' is consumed here, and the Path state starts on
          // the next byte.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEOF) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEOF || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          // Each segment is checked when its terminator arrives. ".." pops a segment and "." is
          // dropped, and when the terminator is not a slash an empty segment is pushed, so "a/.."
          // becomes "/a/.." → path [""] and serializes as "/".
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // Only the first segment of a file path is normalized, so "c|" becomes "c:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), detail::kPath);
        }
        break;

      case State::OpaquePath:
        // The opaque path string was created in the Scheme state or copied from the base, so
        // front() exists here.
        if (c == '?' || c == '#') {
          // Trailing spaces of an opaque path do not survive a following query
          // or fragment (as the URL Standard's test data of this project has it).
          std::string& op = url_.path.front();
          while (!op.empty() && op.back() == ' ') op.pop_back();
          if (c == '?') {
            url_.query = std::string();
            state = State::Query;
          } else {
            url_.fragment = std::string();
            state = State::Fragment;
          }
        } else if (c != kEOF) {
          // Opaque paths encode only the C0 control set, so spaces and most punctuation are kept
          // as they are.
          append_encoded(url_.path.front(), static_cast<unsigned char>(c), detail::kC0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url_.fragment = std::string();
          state = State::Fragment;
        } else if (c != kEOF) {
          // Special schemes also encode the apostrophe in queries.
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special_ ? detail::kSpecialQuery : detail::kQuery);
        }
        break;

      case State::Fragment:
        if (c != kEOF) append_encoded(*url_.fragment, static_cast<unsigned char>(c), detail::kFragment);
        break;
    }
  }
  // The size check runs once, after parsing; percent-encoding can make the result about three
  // times the size of its input.
  if (serialized_size(url_) > detail::kMaxUrlLength) return unexpected(Failure::Overflow);
  return std::move(url_);
}

}  // namespace

expected<Url, Failure> parse(std::string_view input, const Url* base) {
  // The raw length is checked before preparing, so no buffer larger than the limit is ever built.
  if (input.size() > detail::kMaxUrlLength) return unexpected(Failure::Overflow);
  Parser parser(prepare(input, true), base);
  return parser.run();
}

expected<void, Failure> set_host(Url& url, std::string_view value) {
  if (url.opaque_path) return unexpected(Failure::OpaqueHostSet);
  if (value.size() > detail::kMaxUrlLength) return unexpected(Failure::Overflow);
  // Unlike parse(), the host setter does not trim; tabs and newlines are still removed.
  const std::string in = prepare(value, false);
  const bool special = is_special(url);

  if (url.scheme == "file") {
    // File host state with a state override: the host ends at the first of / \ ? #.
    const std::size_t end = in.find_first_of("/\\?#");
    const std::string buffer = in.substr(0, end);
    // An empty file host, as when the value starts with '/', clears the host and succeeds.
    if (buffer.empty()) {
      url.host_kind = HostKind::Empty;
      url.host.clear();
      return {};
    }
    auto h = detail::parse_host_utf8(buffer, false);
    if (!h) return unexpected(h.error());
    if (h->kind == HostKind::Domain && h->serialized == "localhost") *h = Host{HostKind::Empty, {}};
    set_host_of(url, std::move(*h));
    return {};
  }

  // Host state with a state override.
  std::string buffer;
  bool inside_brackets = false;
  for (std::size_t p = 0; p <= in.size(); ++p) {
    const int c = p < in.size() ? static_cast<unsigned char>(in[p]) : kEOF;
    if (c == ':' && !inside_brackets) {
      // Setting a host with a ':' also sets the port; a host before the ':' is required.
      if (buffer.empty()) return unexpected(Failure::EmptyHost);
      auto h = detail::parse_host_utf8(buffer, !special);
      if (!h) return unexpected(h.error());
      set_host_of(url, std::move(*h));
      // Port state with a state override: digits up to the first non-digit.
      std::size_t q = p + 1;
      while (q < in.size() && is_ascii_digit(static_cast<unsigned char>(in[q]))) ++q;
      // The port must have at least one digit; digits end at the first non-digit, and what follows
      // them is ignored.
      if (q == p + 1) return unexpected(Failure::InvalidPort);
      const auto port = parse_port_digits(std::string_view(in).substr(p + 1, q - p - 1));
      if (!port) return unexpected(Failure::InvalidPort);
      url.port = (port == default_port(url.scheme)) ? std::nullopt : port;
      return {};
    }
    if (c == kEOF || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      if (special && buffer.empty()) return unexpected(Failure::EmptyHost);
      // A non-special URL may take an empty host only while it has no username, password or port.
      if (buffer.empty() && (!url.username.empty() || !url.password.empty() || url.port)) {
        return unexpected(Failure::EmptyHost);
      }
      auto h = detail::parse_host_utf8(buffer, !special);
      if (!h) return unexpected(h.error());
      set_host_of(url, std::move(*h));
      return {};
    }
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    buffer += static_cast<char>(c);
  }
  return {};
}

}  // namespace weburl
