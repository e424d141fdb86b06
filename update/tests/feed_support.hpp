// Shared pieces of the feed and download tests: a temporary installation record and
// an environment without proxies or certificate overrides from the machine. Their
// servers are test_support's (loopback_server.hpp).
#pragma once

#include <update/update.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace feed_test {

namespace fs = std::filesystem;

// Proxy and certificate variables that the tests show changing where requests go and which
// certificates are trusted. SetUp removes each one and TearDown restores the ones that were set,
// so a test sees none of the machine's values and a test that sets one does not pass it on to the
// next.
inline constexpr const char* kClientVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                   "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                                   "CURL_CA_BUNDLE", "SSL_CERT_FILE"};

// Reads the whole file in binary mode. A missing or unreadable file gives an empty string, because
// the failed stream yields an empty iterator range.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates or truncates the file and writes the bytes unchanged. The temporary stream flushes and
// closes at the end of the statement, and a failed write is not reported.
inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic for a given seed and length, since mt19937 is fully specified by the standard. A
// test can therefore rebuild identical content, and each byte is the low 8 bits of one 32-bit
// output.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Lower-case hex with the high nibble first, so a byte 0x3c becomes "3c" and a SHA-256 digest of
// 32 bytes becomes 64 characters.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Returns only the file names of the folder's direct entries, sorted so the result does not depend
// on directory order. A missing folder throws from the directory_iterator constructor.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary folder with an installation record of package "app" 1.2.0 on channel
// "stable", and none of the machine's proxy or certificate settings.
class TempInstallation : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX inside the string's own buffer, so the template must be a writable
  // std::string. If it fails, the fatal assertion ends SetUp and gtest skips the test body.
  void SetUp() override {
    std::string root_template = (fs::temp_directory_path() / "quvex-feed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    root = root_template;
    // Only variables that exist are saved, and one set to an empty value counts as existing.
    for (const char* name : kClientVariables) {
      if (const char* old = std::getenv(name)) saved.emplace_back(name, old);
      ::unsetenv(name);
    }
    // Only paths are set here; none of these folders is created.
    installation.root = root;
    installation.current = root / "current";
    installation.packages = root / "packages";
    installation.updater = root / "quvex-update";
    installation.manifest.id = "app";
    installation.manifest.version_text = "1.2.0";
    // The feed tests expect these values in the request, as
    // "releases.stable.json?localVersion=1.2.0&id=app&stagingId=...".
    installation.manifest.version = *update::parse_version("1.2.0");
    installation.manifest.channel = "stable";
    installation.manifest.main_program = "app";
    installation.staging_id = "5f0c8a62-staging";
  }
  void TearDown() override {
    // Everything is unset first, so a variable a test set that was absent before ends up absent
    // again.
    for (const char* name : kClientVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root);
  }

  // A failure to build the client is recorded as a non-fatal failure, so the test keeps running.
  update::UpdateClient client(const std::string& url) {
    auto c = update::make_update_client_for(update::HttpSource{url}, installation);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  fs::path root;
  update::Installation installation;
  // Name and value of each client variable that was set before the test, filled by SetUp and
  // consumed by TearDown.
  std::vector<std::pair<std::string, std::string>> saved;
};

}  // namespace feed_test
