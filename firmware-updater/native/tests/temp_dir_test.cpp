// The temporary folder: TMPDIR first, then a private XDG_RUNTIME_DIR, then /tmp.
#include "download.hpp"
#include "loopback_server.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using app_lib::temp_folder;

namespace {

// Sets or unsets one variable for the life of the object.
struct EnvVar {
  std::string name;
  std::optional<std::string> saved;
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root_template = (fs::temp_directory_path() / "quvex-tempdir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    root = root_template;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path folder(const char* name, mode_t mode) {
    fs::path p = root / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path root;
};

TEST_F(TempFolder, ChoosesTmpdirThenAPrivateRuntimeFolderThenTmp) {
  const fs::path own = folder("own", 0700);
  const fs::path shared = folder("shared", 0755);
  const fs::path sticky = folder("sticky", 01777);
  const fs::path tmpdir = folder("tmpdir", 0777);
  const fs::path file = root / "file";
  std::ofstream(file) << "x";
  fs::create_directory_symlink(own, root / "link");

  struct Case {
    const char* what;
    std::optional<std::string> tmpdir, runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {"TMPDIR wins over a private runtime folder", tmpdir.string(), own.string(), tmpdir},
      {"TMPDIR that is no directory is passed over", file.string(), own.string(), own},
      {"empty TMPDIR is passed over", std::string(), own.string(), own},
      {"private runtime folder", std::nullopt, own.string(), own},
      {"runtime folder through a symbolic link", std::nullopt, (root / "link").string(), root / "link"},
      {"runtime folder that others may read", std::nullopt, shared.string(), "/tmp"},
      {"runtime folder that everyone may write", std::nullopt, sticky.string(), "/tmp"},
      {"runtime folder that does not exist", std::nullopt, (root / "missing").string(), "/tmp"},
      {"runtime folder that is a file", std::nullopt, file.string(), "/tmp"},
      {"relative runtime folder", std::nullopt, "own", "/tmp"},
      {"empty runtime folder", std::nullopt, std::string(), "/tmp"},
      {"neither set", std::nullopt, std::nullopt, "/tmp"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(root);  // so that the relative "own" would name a real private folder
  for (const auto& c : cases) {
    EnvVar t("TMPDIR", c.tmpdir), r("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(temp_folder(), c.expected) << c.what;
  }
  fs::current_path(cwd);
}

TEST_F(TempFolder, RuntimeFolderOfAnotherUserIsPassedOver) {
  const fs::path theirs = folder("theirs", 0700);
  if (::chown(theirs.c_str(), ::geteuid() == 65534 ? 65533 : 65534, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give a folder to another user here (needs root)";
  EnvVar t("TMPDIR", std::nullopt), r("XDG_RUNTIME_DIR", theirs.string());
  EXPECT_EQ(temp_folder(), "/tmp");
}

TEST_F(TempFolder, ImageLandsInThePrivateRuntimeFolderWhenTmpdirIsUnset) {
  const fs::path runtime = folder("runtime", 0700);
  EnvVar t("TMPDIR", std::nullopt), r("XDG_RUNTIME_DIR", runtime.string());
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
  loopback::LoopbackServer server(
      [](const loopback::HttpRequest&) { return loopback::http_answer(200, "image bytes"); });

  app_lib::AppState state;
  ::testing::internal::CaptureStdout();
  auto result = app_lib::download_firmware(server.url("/firmware.bin"), state);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "Download complete.");

  const fs::path image = runtime / "firmware.bin";
  std::ifstream in(image, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "image bytes");
  EXPECT_NE(out.find("Firmware downloaded to: \"" + image.string() + "\""), std::string::npos) << out;
  std::lock_guard lock(state.lock);
  EXPECT_EQ(state.firmware_path, image);
}

}  // namespace
