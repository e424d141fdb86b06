/*
 * Builds the library's error values and turns them into user-facing text. `excerpt` bounds quoted
 * outside input without splitting a UTF-8 sequence, and `error_text` picks a wording per
 * ErrorKind. Checksum and Size errors take their file, expected and actual values from `parts`.
 */
#include "error.hpp"

#include <shell/base.hpp>

namespace update {

Error io_error(int error_number) { return make_error(ErrorKind::Io, shell::os_error_text(error_number)); }

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 1 for a byte
// that begins none.
std::size_t sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks the bound first, so a sequence cut short by the end of `s` counts as one byte.
  const auto continuation = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above lie past U+10FFFF, so they
  // start nothing.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  else return 1;
  for (std::size_t i = 1; i < n; ++i)
    if (!continuation(i)) return 1;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F) || (lead == 0xF0 && b(1) < 0x90) ||
      (lead == 0xF4 && b(1) > 0x8F))
    return 1;
  return n;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  // The limit is checked only while bytes remain, so text of exactly `max_chars` characters comes
  // back whole. For example, "héllo" with 2 stops at end 3 and gives "hé…".
  for (std::size_t chars = 0; end < text.size(); ++chars) {
    if (chars == max_chars) return std::string(text.substr(0, end)) + "\u2026";
    end += sequence_length(text.substr(end));
  }
  return std::string(text);
}

namespace {

// "<what> did not match for <file> (expected <e>, actual <a>)"; missing parts stay empty.
std::string mismatch_text(std::string_view what, const Error& e) {
  const auto part = [&](std::size_t i) { return i < e.parts.size() ? e.parts[i] : std::string(); };
  return std::string(what) + " did not match for " + part(0) + " (expected " + part(1) + ", actual " + part(2) +
         ")";
}

}  // namespace

std::string error_text(const Error& e) {
  switch (e.kind) {
    case ErrorKind::FileMissing: return "File does not exist: " + e.detail;
    case ErrorKind::Io: return "IO error: " + e.detail;
    case ErrorKind::Checksum: return mismatch_text("Checksum", e);
    case ErrorKind::Size: return mismatch_text("Size", e);
    case ErrorKind::Zip: return "Zip error: " + e.detail;
    case ErrorKind::Network: return "Network error: " + e.detail;
    case ErrorKind::Json: return "Json error: " + e.detail;
    case ErrorKind::Semver: return "Semver parse error: " + e.detail;
    case ErrorKind::ManifestMissing:
      return "This application is missing a package manifest, or its package manifest could not be parsed.";
    case ErrorKind::ManifestProperty:
      return "This application is missing a required property in its package manifest: " + e.detail;
    case ErrorKind::UpdaterMissing: return "The updater program of this application is missing.";
    case ErrorKind::NotInstalled: return "This application is not properly installed: " + e.detail;
    // Generic falls out of the switch to the shared text below, as does any kind not listed.
    case ErrorKind::Generic: break;
  }
  return "Generic error: " + e.detail;
}

}  // namespace update
