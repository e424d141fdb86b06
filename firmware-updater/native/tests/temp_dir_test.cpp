// The temporary folder: TMPDIR first, then a private XDG_RUNTIME_DIR, then a folder of
// the user's own in /tmp that no other user can take.
#include "download.hpp"
#include "loopback_server.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using app_lib::temp_folder;

namespace {

// Sets or unsets one variable for the life of the object.
struct EnvVar {
  // Kept so the destructor can put back the same variable the constructor changed.
  std::string name;
  // The value before construction, or nullopt when the variable was unset, so the destructor can
  // restore either state exactly.
  std::optional<std::string> saved;
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    // An engaged value is set with overwrite on, and nullopt unsets the variable, so each test
    // case starts from exactly the variables it lists.
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Restores the prior value, or unsets the variable if it had none before.
  ~EnvVar() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Runs `body` on a thread whose /tmp is an empty tmpfs in a mount namespace of its own,
// so that what it plants and makes there touches nobody else's /tmp. False where no such
// namespace can be had (not root).
bool with_private_tmp(const std::function<void()>& body) {
  // Stays false unless all three mount steps succeed, and in that case body is never run, so a
  // false return means nothing was tested.
  bool ready = false;
  // unshare changes only the calling thread, so the new mount namespace belongs to this
  // short-lived thread while the test thread keeps the ordinary /tmp.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Makes every mount private in the new namespace first, so the tmpfs mounted next does not
    // spread back to the shared /tmp.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // Mode 1777 copies the usual /tmp: any uid may create entries and the sticky bit applies, so
    // planted entries behave as they would in a real /tmp.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return;
    ready = true;
    body();
  }).join();
  return ready;
}

// chmod after creation sets the exact mode asked for, whatever the umask would have removed, so
// 01777 and 0777 fixtures really are that open.
fs::path folder(const fs::path& p, mode_t mode) {
  fs::create_directory(p);
  ::chmod(p.c_str(), mode);
  return p;
}

// The fallback folder name expected for the effective uid, for example
// /tmp/quvex-firmware-updater-1000 for uid 1000.
const fs::path kOwnInTmp = "/tmp/quvex-firmware-updater-" + std::to_string(::geteuid());
// Any uid other than ours, so chown and lchown can hand planted entries to someone else.
const uid_t kOther = ::geteuid() == 65534 ? 65533 : 65534;

// lstat keeps a symbolic link from counting as a folder, and the 07777 mask means that set-id or
// sticky bits also fail the exact 0700 check.
bool is_own_private_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Reads the whole file as bytes, so a missing file yields an empty string rather than an
// exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one download_firmware call returned, where the state says the image went, and what it
// printed.
struct Downloaded {
  app_lib::CommandResult result;
  std::optional<fs::path> stored;
  std::string printed;
};

// Removes proxy settings so the request reaches the loopback server directly, then serves body
// with status 200 for any request.
Downloaded download(const std::string& body) {
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
  loopback::LoopbackServer server(
      [&](const loopback::HttpRequest&) { return loopback::http_answer(200, body); });
  app_lib::AppState state;
  ::testing::internal::CaptureStdout();
  // stored and printed start empty and are filled only after the call, once its output has been
  // captured.
  Downloaded d{app_lib::download_firmware(server.url("/firmware.bin"), state), {}, {}};
  d.printed = ::testing::internal::GetCapturedStdout();
  // firmware_path is read under the state's lock.
  const std::lock_guard lock(state.lock);
  d.stored = state.firmware_path;
  return d;
}

// Every case runs inside one private /tmp, so the fallback folder made by earlier cases is still
// there for later ones.
TEST(TempFolder, ChoosesTmpdirThenAPrivateRuntimeFolderThenAFolderOfOurOwnInTmp) {
  const bool isolated = with_private_tmp([] {
    std::string root_template = "/tmp/quvex-tempdir-XXXXXX";
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    const fs::path root = root_template;
    // Fixtures: own is private, shared is readable by others, sticky and tmpdir are
    // world-writable, file is no folder, and link points to own.
    const fs::path own = folder(root / "own", 0700);
    const fs::path shared = folder(root / "shared", 0755);
    const fs::path sticky = folder(root / "sticky", 01777);
    const fs::path tmpdir = folder(root / "tmpdir", 0777);
    const fs::path file = root / "file";
    std::ofstream(file) << "x";
    fs::create_directory_symlink(own, root / "link");

    struct Case {
      const char* what;
      std::optional<std::string> tmpdir, runtime;
      fs::path expected;
    };
    // TMPDIR is taken when it is a directory, even the world-writable tmpdir. The runtime folder
    // is taken only when it is absolute and private, otherwise kOwnInTmp.
    const Case cases[] = {
        {"TMPDIR wins over a private runtime folder", tmpdir.string(), own.string(), tmpdir},
        {"TMPDIR that is no directory is passed over", file.string(), own.string(), own},
        {"empty TMPDIR is passed over", std::string(), own.string(), own},
        {"private runtime folder", std::nullopt, own.string(), own},
        {"runtime folder through a symbolic link", std::nullopt, (root / "link").string(), root / "link"},
        {"runtime folder that others may read", std::nullopt, shared.string(), kOwnInTmp},
        {"runtime folder that everyone may write", std::nullopt, sticky.string(), kOwnInTmp},
        {"runtime folder that does not exist", std::nullopt, (root / "missing").string(), kOwnInTmp},
        {"runtime folder that is a file", std::nullopt, file.string(), kOwnInTmp},
        {"relative runtime folder", std::nullopt, "own", kOwnInTmp},
        {"empty runtime folder", std::nullopt, std::string(), kOwnInTmp},
        {"neither set", std::nullopt, std::nullopt, kOwnInTmp},
    };
    const fs::path cwd = fs::current_path();
    fs::current_path(root);  // so that the relative "own" would name a real private folder
    for (const auto& c : cases) {
      // Both variables are set for this case and restored when the iteration ends.
      EnvVar t("TMPDIR", c.tmpdir), r("XDG_RUNTIME_DIR", c.runtime);
      const auto chosen = temp_folder();
      // An error is turned into text so a failing case shows the reason next to the expected path.
      EXPECT_EQ(chosen ? chosen->string() : "error: " + chosen.error(), c.expected.string()) << c.what;
    }
    fs::current_path(cwd);
    // The fallback folder the cases led to must exist afterwards as ours with mode 0700.
    EXPECT_TRUE(is_own_private_folder(kOwnInTmp));
  });
  if (!isolated) GTEST_SKIP() << "no private /tmp here (needs root)";
}

TEST(TempFolder, RuntimeFolderOfAnotherUserIsPassedOver) {
  const bool isolated = with_private_tmp([] {
    const fs::path theirs = folder("/tmp/theirs", 0700);
    // The folder is still 0700, but with another owner it no longer counts as our private runtime
    // folder.
    ASSERT_EQ(::chown(theirs.c_str(), kOther, static_cast<gid_t>(-1)), 0);
    EnvVar t("TMPDIR", std::nullopt), r("XDG_RUNTIME_DIR", theirs.string());
    const auto chosen = temp_folder();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, kOwnInTmp);
  });
  if (!isolated) GTEST_SKIP() << "no private /tmp here (needs root)";
}

// Another user got to /tmp first: firmware.bin and our folder's name are theirs.
TEST(TempFolder, WhatAnotherUserPlantedInTmpDoesNotStopTheDownload) {
  // own_name_usable tells whether kOwnInTmp itself should hold the image, or a sibling whose name
  // starts with kOwnInTmp plus a dash.
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool own_name_usable;
  };
  const fs::path elsewhere = "/tmp/elsewhere";
  const Case cases[] = {
      {"nothing at the folder's name", [] {}, true},
      {"a file at the folder's name", [] { std::ofstream(kOwnInTmp) << "theirs"; }, false},
      // The link's target is a private folder of ours: only the link is theirs.
      {"a link to a private folder at the folder's name",
       [&] { fs::create_directory_symlink(folder(elsewhere, 0700), kOwnInTmp); }, false},
      {"a folder of theirs at the folder's name", [] { folder(kOwnInTmp, 0700); }, false},
      {"an open folder of theirs at the folder's name", [] { folder(kOwnInTmp, 01777); }, false},
  };
  const char* const kinds[] = {"file", "link", "folder"};
  int kind = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cycles through the kinds, so the five cases plant file, link, folder, file and link.
    const char* planted_bin = kinds[kind++ % 3];
    // A fresh private /tmp for each case, so one case's plants and downloads do not reach the
    // next.
    const bool isolated = with_private_tmp([&] {
      EnvVar t("TMPDIR", std::nullopt), r("XDG_RUNTIME_DIR", std::nullopt);
      // firmware.bin itself, as a file, a link to one of ours, or a folder.
      const fs::path bin = "/tmp/firmware.bin";
      if (planted_bin == std::string("file")) std::ofstream(bin) << "theirs";
      if (planted_bin == std::string("link")) fs::create_symlink("/tmp/ours", bin);
      if (planted_bin == std::string("folder")) folder(bin, 0777);
      c.plant();
      // lchown changes the link itself, not its target. ENOENT is accepted where nothing was
      // planted at that name.
      for (const fs::path& p : {bin, kOwnInTmp})
        if (::lchown(p.c_str(), kOther, kOther) != 0 && errno != ENOENT) ADD_FAILURE() << "cannot plant " << p;

      fs::path first;
      // Two rounds with different bodies show that the second download overwrites in the same
      // place and that the content is the latest.
      for (int round = 0; round < 2; ++round) {
        const std::string body = "image " + std::to_string(round);
        const Downloaded d = download(body);
        ASSERT_TRUE(d.result.has_value()) << d.result.error();
        ASSERT_TRUE(d.stored);
        const fs::path dir = d.stored->parent_path();
        EXPECT_EQ(d.stored->filename(), "firmware.bin");
        EXPECT_EQ(dir.parent_path(), "/tmp");
        if (c.own_name_usable) EXPECT_EQ(dir, kOwnInTmp);
        else EXPECT_TRUE(dir.string().starts_with(kOwnInTmp.string() + "-")) << dir;
        EXPECT_TRUE(is_own_private_folder(dir)) << dir;
        EXPECT_EQ(read_file(*d.stored), body);
        EXPECT_NE(d.printed.find("Firmware downloaded to: \"" + d.stored->string() + "\""), std::string::npos);
        // The second download goes to the same place.
        if (round == 0) first = *d.stored;
        else EXPECT_EQ(*d.stored, first);
      }
      // Everything planted is as it was, and the link led nowhere.
      EXPECT_FALSE(fs::exists("/tmp/ours"));
      if (planted_bin == std::string("file")) {
        EXPECT_EQ(read_file(bin), "theirs");
      }
      if (planted_bin == std::string("folder")) {
        EXPECT_TRUE(fs::is_empty(bin));
      }
      // A folder planted at our name must be left empty. symlink_status keeps a planted link from
      // counting as that folder.
      if (!c.own_name_usable && fs::is_directory(fs::symlink_status(kOwnInTmp))) {
        EXPECT_TRUE(fs::is_empty(kOwnInTmp));
      }
      if (fs::exists(elsewhere)) {
        EXPECT_TRUE(fs::is_empty(elsewhere));
      }
    });
    // Without root the first case already fails to isolate, so the whole test is skipped.
    if (!isolated) GTEST_SKIP() << "no private /tmp here (needs root)";
  }
}

// Runs against the real temporary directory without isolation and removes its folder at the end.
TEST(TempFolder, ImageLandsInThePrivateRuntimeFolderWhenTmpdirIsUnset) {
  std::string pattern = (fs::temp_directory_path() / "quvex-tempdir-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path runtime = pattern;  // mkdtemp makes it 0700
  EnvVar t("TMPDIR", std::nullopt), r("XDG_RUNTIME_DIR", runtime.string());
  const Downloaded d = download("image bytes");
  ASSERT_TRUE(d.result.has_value()) << d.result.error();
  // A successful download reports this exact text.
  EXPECT_EQ(*d.result, "Download complete.");
  const fs::path image = runtime / "firmware.bin";
  EXPECT_EQ(read_file(image), "image bytes");
  EXPECT_NE(d.printed.find("Firmware downloaded to: \"" + image.string() + "\""), std::string::npos) << d.printed;
  // The path kept in the state is the same one that was printed.
  EXPECT_EQ(d.stored, image);
  fs::remove_all(runtime);
}

}  // namespace
