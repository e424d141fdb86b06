// Shared conformance data for GoogleTest cases: public data sets kept beside the clone
// in ../shared/testdata (CI has the same copy), never copied into the project.
//
// A clone without that folder still passes its tests: a case whose data file is absent
// skips with one line naming the file and where the data comes from. When CI is set
// the same case fails, so CI never silently loses it. A file that is there but cannot
// be read or parsed is the test's own failure, never a skip.
//
//   TEST(Data, EveryCasePasses) {
//     const auto file = quvex_testdata::path("url/urltestdata.json");
//     QUVEX_REQUIRE_TESTDATA(file, "the URL Standard's parsing data (web-platform-tests)");
//     ...
//   }
//
// CMake: quvex_use_testdata(<target>) from tests/support/testdata.cmake compiles the
// folder in and puts this header on the include path.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvex_testdata {

// $QUVEX_TESTDATA_DIR when set and not empty (to point one run at another folder),
// else the folder compiled in.
inline std::filesystem::path folder() {
  if (const char* dir = std::getenv("QUVEX_TESTDATA_DIR"); dir && *dir) return dir;
  return QUVEX_TESTDATA_DIR;
}

inline std::filesystem::path path(std::string_view relative) { return folder() / relative; }

// CI is set (to anything but the empty text): absent data is then a failure.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

// The one line that says why `file` cannot be used, or none when it is there.
inline std::optional<std::string> absent(const std::filesystem::path& file, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return std::nullopt;
  std::string line = "test data absent: " + file.string() + " (" + std::string(what) +
                     "; from the shared/testdata folder beside the clone, see its README.md)";
  line += under_ci() ? " - CI is set, so this fails" : " - skipped; with CI set this fails";
  return line;
}

}  // namespace quvex_testdata

// In a test body: skips the test (fails it under CI) when `file` is absent.
#define QUVEX_REQUIRE_TESTDATA(file, what)                                     \
  do {                                                                         \
    if (const auto quvex_why_ = ::quvex_testdata::absent((file), (what))) {    \
      if (::quvex_testdata::under_ci()) FAIL() << *quvex_why_;                 \
      GTEST_SKIP() << *quvex_why_;                                             \
    }                                                                          \
  } while (0)
