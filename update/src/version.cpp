// Semantic versions 2.0: strict parsing and precedence (build metadata ignored).
#include "error.hpp"

#include <algorithm>
#include <cstdio>

namespace update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters, digits and hyphen: '.' and '+' are not identifier characters, so they end an
// identifier and the caller decides what follows.
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Printable ASCII is quoted as is; anything else is written in hexadecimal, so a tab shows as 0x09
// and error texts stay one readable line.
std::string shown(char c) {
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned char>(c));
  return buf;
}

Error semver_error(std::string text) { return make_error(ErrorKind::Semver, std::move(text)); }

// Reads one number of the version core at `pos`; `next` is the character that must end it.
std::expected<std::uint64_t, Error> read_number(std::string_view text, std::size_t& pos, const char* what) {
  // pos is left on the first character after the digits, so the caller can check the separator
  // there.
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Rejects before multiplying, so value never wraps: with value 1844674407370955161, digit 5
    // passes (18446744073709551615, the largest uint64) but digit 6 fails, since (UINT64_MAX - 6)
    // / 10 is 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(semver_error(std::string("value of ") + what + " exceeds the largest number"));
    value = value * 10 + digit;
    ++pos;
  }
  // No digit was read: the message tells a text cut short (as in "1.2.") from a wrong character
  // (as in "1.x.0").
  if (pos == start) {
    if (pos == text.size())
      return std::unexpected(semver_error(std::string("unexpected end of input while parsing ") + what));
    return std::unexpected(
        semver_error("unexpected character " + shown(text[pos]) + " while parsing " + std::string(what)));
  }
  // A lone "0" is allowed, but "01" is not, even though its value would fit.
  if (pos - start > 1 && text[start] == '0')
    return std::unexpected(semver_error(std::string("invalid leading zero in ") + what));
  return value;
}

// Dot-separated identifiers up to the end or `stop`.
std::expected<std::vector<std::string>, Error> read_identifiers(std::string_view text, std::size_t& pos,
                                                                char stop, bool numeric_leading_zero_ok,
                                                                const char* what) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t start = pos;
    while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
    const std::string_view id = text.substr(start, pos - start);
    // An empty segment is either a character that no identifier may hold, reported by name, or a
    // real empty segment, as in "1.0.0-a..b" or a text ending in "-".
    if (id.empty()) {
      if (pos < text.size() && text[pos] != '.' && text[pos] != stop)
        return std::unexpected(
            semver_error("unexpected character " + shown(text[pos]) + " while parsing " + std::string(what)));
      return std::unexpected(semver_error(std::string("empty identifier segment in ") + what));
    }
    // Leading zeros are refused only in purely numeric identifiers: "01" fails in a pre-release,
    // "0a" passes, and build metadata passes "01" as well.
    if (!numeric_leading_zero_ok && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(semver_error(std::string("invalid leading zero in ") + what));
    ids.emplace_back(id);
    // Returns with pos on the stop character, so parse_version still sees the '+' that starts
    // build metadata.
    if (pos == text.size() || text[pos] == stop) return ids;
    if (text[pos] != '.')
      return std::unexpected(
          semver_error("unexpected character " + shown(text[pos]) + " while parsing " + std::string(what)));
    ++pos;
  }
}

// Returns -1, 0 or 1 under the pre-release ordering rules.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the greater one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal lengths without leading zeros compare as numbers when compared as text: "9" vs "10" is
    // settled by length, "19" vs "21" by characters.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  // Plain byte order, so uppercase sorts before lowercase: "Z" ranks below "a".
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::expected<Version, Error> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(semver_error("empty string, expected a semantic version"));
  Version v;
  std::size_t pos = 0;
  // names and fields run in step, so one loop reads major, minor and patch and names the right
  // part in each error.
  const char* names[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(text, pos, names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    // A dot is required only between the three numbers; after patch, only '-', '+' or the end may
    // follow.
    if (i < 2) {
      if (pos == text.size())
        return std::unexpected(semver_error(std::string("unexpected end of input while parsing ") + names[i + 1]));
      if (text[pos] != '.')
        return std::unexpected(semver_error("unexpected character " + shown(text[pos]) + " after " + names[i]));
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    // The pre-release stops at '+', so "1.0.0-rc.1+b7" gives pre-release {"rc","1"} and leaves
    // "+b7" for the build step.
    auto pre = read_identifiers(text, pos, '+', false, "pre-release identifier");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    const std::size_t start = pos;
    // The NUL stop lets the identifiers run to the end; the metadata is checked segment by segment
    // but kept as its raw text.
    auto build = read_identifiers(text, pos, '\0', true, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::string(text.substr(start, pos - start));
  }
  // Anything left, such as a space or a second '+', makes the whole text invalid.
  if (pos < text.size())
    return std::unexpected(semver_error("unexpected character " + shown(text[pos]) + " after patch version number"));
  return v;
}

// Build metadata is never compared, so 1.0.0+a and 1.0.0+b are equal.
int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // The first differing identifier decides: 1.0.0-alpha.1 < 1.0.0-alpha.beta, since numeric ranks
  // below alphanumeric.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (const int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  // When one list is a prefix of the other, the longer ranks higher: 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Rebuilds the text from the parsed parts; since the parser refuses leading zeros in numbers, a
// parsed valid text comes back unchanged.
std::string to_string(const Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

}  // namespace update
