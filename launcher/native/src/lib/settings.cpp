#include "settings.hpp"

#include "fatal.hpp"

#include <shell/base.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace launcher {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// ICU's strict decoding: overlong forms, surrogates and code points past U+10FFFF
// are ill-formed.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    // ICU counts in 32 bits; check longer texts in pieces cut at character starts.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = std::min(text.size(), at + (1u << 30));
      while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
      if (end == at || !valid_utf8(text.substr(at, end - at))) return false;
      at = end;
    }
    return true;
  }
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---------------------------------------------------------------------------
// The reader

struct Reader {
  std::string_view text;
  std::size_t pos = 0;
  std::optional<std::string> failure;  // the first reason; the position is `pos`

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return at_end() ? '\0' : text[pos]; }

  bool fail(std::string reason) {
    if (!failure) failure = std::move(reason);
    return false;
  }

  // Only the four whitespace characters of JSON; a BOM or a comment is not one.
  void skip_whitespace() {
    while (!at_end()) {
      char c = text[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos;
    }
  }

  bool expect(char c, const char* what) {
    skip_whitespace();
    if (peek() != c || at_end()) return fail(std::string("expected ") + what);
    ++pos;
    return true;
  }

  bool literal(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return fail("invalid literal");
    pos += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool number() {
    if (peek() == '-') ++pos;
    if (peek() == '0') {
      ++pos;
    } else if (digit(peek()) && !at_end()) {
      while (!at_end() && digit(text[pos])) ++pos;
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++pos;
      if (at_end() || !digit(text[pos])) return fail("invalid number: no digit after the point");
      while (!at_end() && digit(text[pos])) ++pos;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos;
      if (peek() == '+' || peek() == '-') ++pos;
      if (at_end() || !digit(text[pos])) return fail("invalid number: no digit in the exponent");
      while (!at_end() && digit(text[pos])) ++pos;
    }
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (text.size() - pos < 4) {
      fail("invalid unicode escape");
      return std::nullopt;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[pos++];
      v <<= 4;
      if (digit(c)) v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else {
        fail("invalid unicode escape");
        return std::nullopt;
      }
    }
    return v;
  }

  // A string at `pos` (the opening quote). Decoded into `out` when given, else only
  // checked (skipped values need no copy).
  bool string(std::string* out) {
    skip_whitespace();
    if (peek() != '"' || at_end()) return fail("expected a string");
    ++pos;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = text[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        // Copy the run up to the next quote, backslash or control character at once.
        std::size_t end = pos;
        while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
               static_cast<unsigned char>(text[end]) >= 0x20)
          ++end;
        if (out) out->append(text.substr(pos, end - pos));
        pos = end;
        continue;
      }
      ++pos;
      if (at_end()) return fail("unterminated escape");
      const char e = text[pos++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto first = hex4();
          if (!first) return false;
          std::uint32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text.substr(pos, 2) != "\\u") return fail("lone high surrogate");
            pos += 2;
            auto second = hex4();
            if (!second) return false;
            if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default:
          return fail("invalid escape");
      }
      if (out) *out += plain;
    }
  }

  // Any well-formed value, thrown away. Nesting is kept on a heap stack, not the call
  // stack, so no depth can overflow it.
  bool skip_value() {
    std::vector<bool> open;  // per open container: true for an object
    for (;;) {
      // A value is expected here.
      skip_whitespace();
      if (at_end()) return fail("expected a value");
      const char c = text[pos];
      bool scalar = true;
      if (c == '{' || c == '[') {
        ++pos;
        skip_whitespace();
        if (peek() == (c == '{' ? '}' : ']') && !at_end()) {
          ++pos;  // empty container: a complete value
        } else {
          open.push_back(c == '{');
          if (c == '{' && !(string(nullptr) && expect(':', "':' after a key"))) return false;
          scalar = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || digit(c)) {
        if (!number()) return false;
      } else {
        return fail("expected a value");
      }
      if (!scalar) continue;

      // A value is complete: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        if (at_end()) return fail("unterminated container");
        const char d = text[pos];
        const bool object = open.back();
        if (d == ',') {
          ++pos;
          if (object && !(string(nullptr) && expect(':', "':' after a key"))) return false;
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos;
          open.pop_back();
          continue;
        }
        return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  bool text_field(std::string& out) {
    skip_whitespace();
    if (peek() != '"' || at_end()) return fail("expected a string value");
    return string(&out);
  }

  // true, false or null; null gives no value.
  bool flag_field(std::optional<bool>& out) {
    skip_whitespace();
    if (text.substr(pos, 4) == "true") {
      pos += 4;
      out = true;
    } else if (text.substr(pos, 5) == "false") {
      pos += 5;
      out = false;
    } else if (text.substr(pos, 4) == "null") {
      pos += 4;
      out.reset();
    } else {
      return fail("expected true, false or null");
    }
    return true;
  }

  bool object_form(AppSettings& s) {
    ++pos;  // '{'
    bool seen[4] = {false, false, false, false};
    skip_whitespace();
    if (peek() == '}' && !at_end()) {
      ++pos;
    } else {
      for (;;) {
        std::string key;
        if (!string(&key) || !expect(':', "':' after a key")) return false;
        int field = key == "url" ? 0 : key == "exename" ? 1 : key == "update_url" ? 2
                  : key == "create_system_tray" ? 3 : -1;
        if (field >= 0) {
          if (seen[field]) return fail("duplicate field `" + key + "`");
          seen[field] = true;
        }
        bool ok = field == 0   ? text_field(s.url)
                  : field == 1 ? text_field(s.exename)
                  : field == 2 ? text_field(s.update_url)
                  : field == 3 ? flag_field(s.create_system_tray)
                               : skip_value();
        if (!ok) return false;
        skip_whitespace();
        if (peek() == ',' && !at_end()) {
          ++pos;
          continue;
        }
        if (!expect('}', "',' or '}'")) return false;
        break;
      }
    }
    if (!seen[0]) return fail("missing field `url`");
    if (!seen[1]) return fail("missing field `exename`");
    if (!seen[2]) return fail("missing field `update_url`");
    return true;
  }

  bool array_form(AppSettings& s) {
    ++pos;  // '['
    skip_whitespace();
    if (peek() == ']' && !at_end()) return fail("invalid length 0, expected 4 elements");
    if (!text_field(s.url) || !expect(',', "4 elements")) return false;
    if (!text_field(s.exename) || !expect(',', "4 elements")) return false;
    if (!text_field(s.update_url)) return false;
    skip_whitespace();
    if (peek() == ']' && !at_end()) return fail("invalid length 3, expected 4 elements");
    if (!expect(',', "4 elements") || !flag_field(s.create_system_tray)) return false;
    return expect(']', "']' after 4 elements");
  }
};

ParseError error_at(std::string_view text, std::size_t pos, std::string reason) {
  ParseError e{std::move(reason), 1, 1};
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Characters that the debug text writes as "\u{...}".
bool escaped_in_debug(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_debug_char(std::string& out, UChar32 c, std::string_view raw) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: break;
  }
  if (!escaped_in_debug(c)) {
    out += raw;
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
  out += hex;
}

}  // namespace

weburl::expected<AppSettings, ParseError> parse_app_settings(std::string_view text) {
  if (!valid_utf8(text)) return weburl::unexpected(ParseError{"invalid UTF-8", 1, 1});
  Reader r{text, 0, std::nullopt};
  AppSettings settings;
  // The top-level value is the record: an object or an array, nothing else.
  r.skip_whitespace();
  bool ok = false;
  if (r.peek() == '{' && !r.at_end()) ok = r.object_form(settings);
  else if (r.peek() == '[' && !r.at_end()) ok = r.array_form(settings);
  else ok = r.fail(r.at_end() ? "EOF while parsing a value" : "expected an object or an array");
  // Only whitespace may follow it.
  if (ok) {
    r.skip_whitespace();
    if (!r.at_end()) ok = r.fail("trailing characters");
  }
  if (!ok) return weburl::unexpected(error_at(text, r.pos, r.failure.value_or("invalid")));
  return settings;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < n) {
    // Decode one character; a byte that starts no valid one is shown as U+FFFD.
    std::int32_t at = 0;
    const auto left = static_cast<std::int32_t>(std::min<std::int64_t>(n - i, 4));
    UChar32 c;
    U8_NEXT(s + i, at, left, c);
    const std::string_view raw = text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(at));
    append_debug_char(out, c < 0 ? 0xFFFD : c, c < 0 ? "\xEF\xBF\xBD" : raw);
    i += at;
  }
  out += '"';
  return out;
}

bool format_app_settings(const AppSettings& settings, const TextSink& sink) {
  const char* tray = !settings.create_system_tray  ? "None"
                     : *settings.create_system_tray ? "Some(true)"
                                                    : "Some(false)";
  return sink("AppSettings { ") && sink("url: ") && sink(debug_quoted(settings.url)) && sink(", exename: ") &&
         sink(debug_quoted(settings.exename)) && sink(", update_url: ") && sink(debug_quoted(settings.update_url)) &&
         sink(", create_system_tray: ") && sink(tray) && sink(" }");
}

std::string debug_text(const AppSettings& settings) {
  std::string out;
  format_app_settings(settings, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

namespace {

// The user's own group, as on systems that give each user a group of its own (and a
// umask of 002): the user's primary group, named after the user, with no other member,
// neither listed in the group nor an account that has it as its primary group.
bool users_own_group(gid_t gid) {
  const passwd* user = getpwuid(geteuid());
  if (user == nullptr || user->pw_gid != gid) return false;
  const std::string name = user->pw_name;
  const uid_t uid = user->pw_uid;
  const group* found = getgrgid(gid);
  if (found == nullptr || found->gr_name != name) return false;
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    if (*member != name) return false;
  }
  bool alone = true;
  setpwent();
  while (const passwd* account = getpwent()) {
    if (account->pw_gid == gid && account->pw_uid != uid) {
      alone = false;
      break;
    }
  }
  endpwent();
  return alone;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The access ACL as the kernel keeps it in the "system.posix_acl_access" attribute: a
// little-endian version (2), then entries of a tag, permissions and an id.
struct AclEntry {
  std::uint16_t tag = 0, perm = 0;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

// The file's access ACL entries; none when it has no ACL beyond its mode.
weburl::expected<std::vector<AclEntry>, std::string> access_acl(int fd) {
  std::vector<unsigned char> bytes;
  for (;;) {
    const ssize_t size = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
      return weburl::unexpected(shell::os_error_text(errno));
    }
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = fgetxattr(fd, "system.posix_acl_access", bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>{};
    if (errno != ERANGE) return weburl::unexpected(shell::os_error_text(errno));  // ERANGE: it grew; again
  }
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || u32(0) != 2) {
    return weburl::unexpected(std::string("an access ACL that cannot be read"));
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < bytes.size(); at += 8) entries.push_back({u16(at), u16(at + 2), u32(at + 4)});
  return entries;
}

// Why the file is none to take settings from: the settings name the program that the
// launcher runs as this user, so only the user (or root) may have written them.
std::optional<std::string> untrusted(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return "owned by uid " + std::to_string(info.st_uid) + ", neither this user nor root";
  }
  if ((info.st_mode & S_IWOTH) != 0) return "writable by others (mode " + mode_text(info.st_mode) + ")";
  if ((info.st_mode & S_IWGRP) != 0 && !users_own_group(info.st_gid)) {
    return "writable by group " + std::to_string(info.st_gid) + " (mode " + mode_text(info.st_mode) + ")";
  }
  // Named users and groups of an ACL write as far as its mask lets them; the mode's
  // group bits then show the mask, not the group's own entry.
  auto acl = access_acl(fd);
  if (!acl) return acl.error();
  std::uint16_t mask = 0x07;
  for (const AclEntry& e : *acl) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  for (const AclEntry& e : *acl) {
    if ((e.perm & mask & kAclWrite) == 0) continue;
    if (e.tag == kAclUser && e.id != info.st_uid && e.id != geteuid()) {
      return "writable by others (access ACL entry for user " + std::to_string(e.id) + ")";
    }
    if (e.tag == kAclGroup && !users_own_group(e.id)) {
      return "writable by group " + std::to_string(e.id) + " (access ACL)";
    }
  }
  return std::nullopt;
}

}  // namespace

weburl::expected<std::string, std::string> read_settings_file(const std::filesystem::path& path) {
  // Opened once, then judged and read on that descriptor, so that the file judged is
  // the file read whatever happens to the name. Opened without waiting, so that a FIFO
  // cannot hold start-up, and never as the controlling terminal; nothing but a regular
  // file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return weburl::unexpected(shell::os_error_text(errno));
  const auto fail = [fd](std::string why) {
    close(fd);
    return weburl::unexpected(std::move(why));
  };
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(shell::os_error_text(errno));
  if (auto why = untrusted(fd, info)) return fail(*why);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(shell::os_error_text(errno));
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (!valid_utf8(data)) return weburl::unexpected(std::string("not valid UTF-8"));
  return data;
}

AppSettings load_app_settings() {
  std::printf("Attempting to load appsettings.json...\n");
  std::fflush(stdout);
  // Why a place could not be read is not shown: the user learns only which place was read.
  auto text = read_settings_file("appsettings.json");
  if (text) {
    std::printf("Loaded appsettings.json from current directory.\n");
  } else {
    std::printf("Failed to read appsettings.json from current directory.\n");
    text = read_settings_file("../appsettings.json");
    std::printf(text ? "Loaded appsettings.json from parent directory.\n"
                     : "Failed to read appsettings.json from parent directory.\n");
  }
  std::fflush(stdout);
  if (text) {
    auto parsed = parse_app_settings(*text);
    std::string().swap(*text);  // released
    if (parsed) {
      std::printf("Settings loaded successfully: %s\n", debug_text(*parsed).c_str());
      std::fflush(stdout);
      return std::move(*parsed);
    }
    // The reader's reason is not shown: the user learns only that loading failed.
  }
  std::fprintf(stderr, "CRITICAL ERROR: Failed to load appsettings.json. Make sure it exists in the working directory.\n");
  fatal_error("Failed to load appsettings.json");
}

}  // namespace launcher
