#include "error.hpp"

#include <cstring>

namespace update {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not be the buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

Error io_error(int error_number) { return make_error(ErrorKind::Io, os_error_text(error_number)); }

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
    case ErrorKind::Generic: break;
  }
  return "Generic error: " + e.detail;
}

}  // namespace update
