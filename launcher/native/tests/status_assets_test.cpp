// The status page as the launcher's program file carries it: every file of the page
// folder under its key, and requests answered the way the window "main" makes them.
#include <shell/testing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern const shell::AssetTable launcher_assets;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LauncherAssets, HoldEveryFileOfThePageFolderCompressed) {
  std::vector<std::string> on_disk;
  // A key is the path relative to PAGE_DIR with "/" in front and forward slashes, so
  // PAGE_DIR/assets/quvex.png becomes "/assets/quvex.png".
  for (const auto& e : fs::recursive_directory_iterator(PAGE_DIR))
    if (e.is_regular_file()) on_disk.push_back("/" + fs::relative(e.path(), PAGE_DIR).generic_string());
  std::ranges::sort(on_disk);

  std::vector<std::string> keys;
  for (const auto& entry : launcher_assets.entries) {
    keys.emplace_back(entry.key);
    const auto unpacked = shell::testing::decompress_asset(entry.data);
    // ASSERT stops the test here, so a failed decompression is never dereferenced below.
    ASSERT_TRUE(unpacked) << entry.key;
    // The leading "/" is dropped because joining an absolute path would replace PAGE_DIR instead
    // of going under it.
    EXPECT_EQ(*unpacked, file_bytes(fs::path(PAGE_DIR) / entry.key.substr(1))) << entry.key;
  }
  // The keys are compared in table order against the sorted listing, so the table must be sorted,
  // with no missing, extra or repeated keys.
  EXPECT_EQ(keys, on_disk);
  // Without these checks, an empty folder and an empty table would pass the checks above.
  for (const char* key : {"/index.html", "/main.js", "/styles.css", "/assets/quvex.png", "/assets/javascript.svg"})
    EXPECT_NE(std::ranges::find(keys, key), keys.end()) << key;
}

TEST(LauncherAssets, RequestsFindTheirFileOrTheStartPage) {
  struct Case {
    std::string_view url, file, type;
  };
  // Every case answers 200: a path with no exact key, even after a trailing "/" is dropped, falls
  // back to the start page.
  const Case cases[] = {
      {"app://localhost", "index.html", "text/html"},
      {"app://localhost/", "index.html", "text/html"},
      {"app://localhost/index.html", "index.html", "text/html"},
      {"app://localhost/main.js", "main.js", "text/javascript"},
      {"app://localhost/main.js/", "main.js", "text/javascript"},
      {"app://localhost/styles.css", "styles.css", "text/css"},
      {"app://localhost/assets/quvex.png", "assets/quvex.png", "image/png"},
      {"app://localhost/assets/javascript.svg", "assets/javascript.svg", "image/svg+xml"},
      // Neither "styles.html" nor "styles/index.html" exists.
      {"app://localhost/styles", "index.html", "text/html"},
      // Keys match exactly.
      {"app://localhost/INDEX.HTML", "index.html", "text/html"},
      {"app://localhost/assets", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto r = shell::testing::answer_app_request(launcher_assets, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    // The body is compared with the file on disk, so answers come back already decompressed.
    EXPECT_EQ(r.body, file_bytes(fs::path(PAGE_DIR) / c.file)) << c.url;
  }
}

}  // namespace
