/*
 * Checks how the asset server turns a request URL into a response. The Served fixture
 * Brotli-compresses small copies of the page's files into an asset table, calls serve_asset for
 * each URL, and keeps every log record the call writes. Tests compare the status, body, content
 * type, allowed origin and those records. The table is rebuilt only when the entry count differs
 * from the file count, so a test may replace or remove files before its first get. The last test
 * calls decompress directly on a large, hard-to-compress input and on damaged data.
 */
#include "windows/asset_server.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char as one byte. Callers that need embedded NUL bytes pass a string_view with an
// explicit length, as the PNG and ICO samples do.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes compress(const Bytes& data) {
  // The buffer starts at the encoder's worst-case bound. The encoder writes the real length back
  // through size, and the resize below trims the buffer to it. If the bound comes back as zero,
  // the input size plus 1024 is used instead.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  Bytes out(size);
  // Uses quality 5, the default window and generic mode. A failed compression marks the test
  // failed, but the trimmed buffer is still returned.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// key is the table path with its leading slash; content is the uncompressed original that
// responses are compared against.
struct File {
  std::string key;
  Bytes content;
};

// The page's seven files in small, with the real signatures.
std::vector<File> page_files() {
  Bytes png = bytes(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  Bytes ico = bytes(std::string_view("\0\0\1\0\x0a\0\x10\x10", 8));
  return {
      {"/assets/main-BlVIjvMf.css", bytes("html,body,#root{height:100%;margin:0}")},
      {"/assets/main-DWb8SH4V.js", bytes("const root = document.getElementById(\"root\");\n")},
      {"/favicon.ico", ico},
      {"/index.html", bytes("<!doctype html>\n<html lang=\"en\"><head></head><body><div id=\"root\"></div></body></html>\n")},
      {"/logo.png", png},
      {"/logo.svg", bytes("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 500 531.5\"></svg>\n")},
      {"/manifest.json", bytes("{\n  \"short_name\": \"Quvex Updater\"\n}")},
  };
}

struct Record {
  shell::log::Level level;
  std::string message;
};

// An asset table built from files in memory, with the records that serving writes.
struct Served : ::testing::Test {
  std::vector<File> files = page_files();
  // Compressed copies of files, in the same order; entries are made from these elements.
  std::vector<Bytes> stored;
  std::vector<shell::AssetEntry> entries;
  std::vector<Record> records;

  // Clears and refills both vectors in file order, so entries[i] always matches files[i]. The
  // damage test relies on index 1 being the script.
  void build() {
    stored.clear();
    entries.clear();
    for (const auto& f : files) stored.push_back(compress(f.content));
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].key, stored[i]});
  }

  shell::AssetResponse get(std::string_view url) {
    // Building here lets a test change files first. A test that only swaps an entry's data keeps
    // its change, because the counts still agree.
    if (entries.size() != files.size()) build();
    // Keeps only the records of this one request.
    records.clear();
    // Each call wraps entries in a fresh AssetTable. The logger fails the test on any target other
    // than shell::assets and stores the level and message of each record.
    return shell::serve_asset(shell::AssetTable{entries}, shell::kAppOrigin, url,
                              [this](shell::log::Level level, std::string_view target, std::string_view message) {
                                EXPECT_EQ(target, "shell::assets");
                                records.push_back({level, std::string(message)});
                              });
  }

  // An unknown key throws out_of_range, so a typo in a case fails loudly instead of comparing
  // against an empty body.
  const Bytes& content(std::string_view key) const {
    for (const auto& f : files)
      if (f.key == key) return f.content;
    throw std::out_of_range(std::string(key));
  }

  // Returns the messages in order and also requires each to be at Debug level, so an Error record
  // on a fallback path fails the expectation.
  std::vector<std::string> debug_messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
      EXPECT_EQ(r.level, shell::log::Level::Debug) << r.message;
      out.push_back(r.message);
    }
    return out;
  }
};

// The records a missing path produces, in order: path.html, then path/index.html, then the start
// page. The path has no leading slash here; "nothing" gives nothing.html, nothing/index.html and
// finally index.html.
std::vector<std::string> three_fallbacks(const std::string& path) {
  return {"Asset `" + path + "` not found; fallback to " + path + ".html",
          "Asset `" + path + "` not found; fallback to " + path + "/index.html",
          "Asset `" + path + "` not found; fallback to index.html"};
}

TEST_F(Served, MapsRequestsToFiles) {
  struct Case {
    std::string url, file, type;
    std::vector<std::string> records;
  };
  const std::string js = "/assets/main-DWb8SH4V.js";
  // A fallback stops at the first hit. "/index" misses, then index.html is found on the first
  // fallback, so it logs one record; "/nothing" misses all three and logs three.
  const std::vector<Case> cases{
      {"app://localhost", "/index.html", "text/html", {}},
      {"app://localhost/", "/index.html", "text/html", {}},
      {"app://localhost/index.html", "/index.html", "text/html", {}},
      {"app://localhost/assets/main-DWb8SH4V.js?v=2#top", js, "text/javascript", {}},
      {"app://localhost/assets/main-DWb8SH4V.js#a?b", js, "text/javascript", {}},
      {"app://localhost/logo.svg/", "/logo.svg", "image/svg+xml", {}},
      {"app://localhost/index", "/index.html", "text/html", {"Asset `index` not found; fallback to index.html"}},
      // Escapes are decoded before the lookup, "%2F" included.
      {"app://localhost/assets/main-DWb8SH4V%2Ejs", js, "text/javascript", {}},
      {"app://localhost/assets%2Fmain-DWb8SH4V.js", js, "text/javascript", {}},
      // Empty and "." parts drop out, "\" separates.
      {"app://localhost/./assets//main-DWb8SH4V.js", js, "text/javascript", {}},
      {"app://localhost/assets\\main-BlVIjvMf.css", "/assets/main-BlVIjvMf.css", "text/css", {}},
      // Keys are case-sensitive.
      {"app://localhost/INDEX.HTML", "/index.html", "text/html", three_fallbacks("INDEX.HTML")},
      // ".svg" is compared exactly: a missing "/LOGO.SVG" is the start page, typed as such.
      {"app://localhost/LOGO.SVG", "/index.html", "text/html", three_fallbacks("LOGO.SVG")},
      {"app://localhost/nothing", "/index.html", "text/html", three_fallbacks("nothing")},
      // The start page's signature decides over the requested ".js".
      {"app://localhost/assets/missing.js", "/index.html", "text/html", three_fallbacks("assets/missing.js")},
      // ".." stays a part: nothing outside the table can be named.
      {"app://localhost/../index.html", "/index.html", "text/html", three_fallbacks("../index.html")},
      {"app://localhost/assets/../logo.png", "/index.html", "text/html", three_fallbacks("assets/../logo.png")},
      // Another origin asks for the start page.
      {"https://example.com/logo.png", "/index.html", "text/html", {}},
      {"", "/index.html", "text/html", {}},
  };
  for (const auto& c : cases) {
    const auto r = get(c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, content(c.file)) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.allow_origin, "app://localhost") << c.url;
    EXPECT_EQ(debug_messages(), c.records) << c.url;
  }
}

// A direct hit logs nothing, so records must stay empty for each file.
TEST_F(Served, GivesEachPageFileItsType) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/index.html", "text/html"},
      {"/assets/main-DWb8SH4V.js", "text/javascript"},
      {"/assets/main-BlVIjvMf.css", "text/css"},
      {"/logo.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/manifest.json", "application/json"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& [key, type] : cases) {
    const auto r = get("app://localhost" + key);
    EXPECT_EQ(r.status, 200) << key;
    EXPECT_EQ(r.content_type, type) << key;
    EXPECT_EQ(r.body, content(key)) << key;
    EXPECT_TRUE(records.empty()) << key;
  }
}

TEST_F(Served, TypesFilesWithoutSignatureBySuffix) {
  // Four files replace the page set; the changed count makes the first get build a table of just
  // these.
  files = {{"/index.html", content("/index.html")},
           {"/notes.txt", bytes("only text")},
           {"/readme", bytes("plain")},
           {"/font.WOFF2", bytes("wOF2")}};
  EXPECT_EQ(get("app://localhost/notes.txt").content_type, "text/plain");
  // /readme has no suffix and no signature, and is typed text/html.
  EXPECT_EQ(get("app://localhost/readme").content_type, "text/html");
  // The upper-case ".WOFF2" still maps to font/woff2.
  EXPECT_EQ(get("app://localhost/font.WOFF2").content_type, "font/woff2");
}

TEST_F(Served, DecodesEscapesIntoValidUtf8) {
  // The path shows in the fallback records; broken UTF-8 becomes U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"caf%E9", "caf" + fffd},
      {"%F0%9F%98x", fffd + "x"},                // a cut-off sequence is one character
      {"%ED%A0%80", fffd + fffd + fffd},         // no surrogates
      {"%C0%AF", fffd + fffd},                   // no overlong forms
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"a%zz%4", "a%zz%4"},                      // not an escape: kept as it stands
  };
  // None of these paths is in the table, so each decoded path shows up in all three fallback
  // records and the body is the start page.
  for (const auto& [escaped, path] : cases) {
    const auto r = get("app://localhost/" + escaped);
    EXPECT_EQ(r.body, content("/index.html")) << escaped;
    EXPECT_EQ(debug_messages(), three_fallbacks(path)) << escaped;
  }
}

TEST_F(Served, FallsBackWhenStoredDataIsDamaged) {
  // Built up front so stored[1] exists before the damaged copies below are made from it.
  build();
  const auto r_ok = get("app://localhost/assets/main-DWb8SH4V.js");
  ASSERT_EQ(r_ok.content_type, "text/javascript");

  const std::string key = "/assets/main-DWb8SH4V.js";
  for (const auto& damaged : std::vector<Bytes>{
           bytes("not brotli at all"),
           Bytes(stored[1].begin(), stored[1].end() - 1),  // cut short
           [&] { Bytes b = stored[1]; b.push_back(0); return b; }(),  // bytes after the end
           Bytes{}}) {
    // Only the script's data changes; get does not rebuild, because the entry count still equals
    // the file count.
    entries[1].data = damaged;
    ASSERT_EQ(entries[1].key, key);
    const auto r = get("app://localhost" + key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content("/index.html"));
    EXPECT_EQ(r.content_type, "text/html");
    // Data that fails to decompress is handled like a missing key: three fallbacks, ending at the
    // start page.
    EXPECT_EQ(debug_messages(), three_fallbacks(key.substr(1)));
  }
}

TEST_F(Served, AnswersStatus500WithoutStartPage) {
  // With one file fewer, the first get builds a table without the start page.
  std::erase_if(files, [](const File& f) { return f.key == "/index.html"; });
  const auto r = get("app://localhost/nothing?x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.allow_origin, "app://localhost");
  // The query "?x" is gone from the path the error body names.
  EXPECT_EQ(r.body, bytes("asset not found: nothing"));
  // Three Debug fallback records, then one Error record that repeats the body's text.
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].message, three_fallbacks("nothing")[i]);
  EXPECT_EQ(records[3].level, shell::log::Level::Error);
  EXPECT_EQ(records[3].message, "asset not found: nothing");

  // The root, too; the other files are still served.
  EXPECT_EQ(get("app://localhost/").body, bytes("asset not found: index.html"));
  EXPECT_EQ(get("app://localhost/logo.png").status, 200);
}

TEST(Decompress, UnpacksLargeFilesAndRefusesDamage) {
  // Bigger than the first output buffer, and hard to compress.
  Bytes big(481108);
  // Each byte takes the top 8 bits of a 32-bit linear congruential state, giving data that
  // compresses poorly and so stays large after compression.
  std::uint32_t x = 12345;
  for (auto& b : big) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  // A round trip must give back every byte.
  EXPECT_EQ(shell::decompress(compress(big)), big);
  // An empty input compresses to a valid stream that unpacks to no bytes. Zero bytes of stored
  // data, by contrast, are refused.
  EXPECT_EQ(shell::decompress(compress({})), Bytes{});
  EXPECT_FALSE(shell::decompress({}));
  EXPECT_FALSE(shell::decompress(bytes("\xff\xff\xff\xff")));
}

}  // namespace
