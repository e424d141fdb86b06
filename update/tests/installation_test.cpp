// The installation: the install command, locating an installation from a program's
// path with its failures, and what a program needs at start-up.
#include "install_support.hpp"

#include <regex>

using namespace testing_support;

namespace {

struct Installed {
  TempDir t;
  fs::path root;
  update::Installation inst;
};

// An installation of the test app at version 1.0.0, made by the library.
std::unique_ptr<Installed> install_v1() {
  auto i = std::make_unique<Installed>();
  i->root = i->t.path / "root";
  const fs::path package = make_package("1.0.0", i->t.path / "v1.zip");
  auto inst = pkg::install_package(package, i->root, UPDATER_TESTING);
  EXPECT_TRUE(inst) << update::error_text(inst.error());
  if (inst) i->inst = *inst;
  return i;
}

TEST(InstallCommand, MakesTheLayoutAndRunsTheInstallHook) {
  TempDir t;
  const fs::path package = make_package("1.0.0", t.path / "v1.zip");
  const fs::path root = t.path / "root";
  const fs::path rec = t.path / "rec";
  ASSERT_EQ(run(QUVEX_INSTALL, {package.string(), "--root", root.string()}, {"QUVEX_TEST_RECORD=" + rec.string()}), 0);

  // The layout: current names the one version folder; packages, staging id, updater.
  ASSERT_TRUE(fs::is_symlink(root / "current"));
  const fs::path version = fs::canonical(root / "current");
  EXPECT_EQ(version.parent_path(), fs::canonical(root / "versions"));
  EXPECT_EQ(version_folders(root).size(), 1u);
  EXPECT_TRUE(fs::is_directory(root / "packages"));
  EXPECT_EQ(read_file(root / "quvex-update"), read_file(QUVEX_UPDATE));
  EXPECT_EQ(::access((root / "quvex-update").c_str(), X_OK), 0);
  const std::string staging = read_file(root / "staging-id");
  EXPECT_TRUE(std::regex_match(staging, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << staging;  // a version 4 UUID and a line end
  // Only the owner can enter the installation or open its lock.
  for (const fs::path& dir : {root, root / "versions", root / "packages"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(root / "update.lock"), 0600u);

  // The installer called the installed program with the install hook and the version.
  auto r = records(rec);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["args"], nlohmann::json({"--quvex-hook-install", "1.0.0"}));
  EXPECT_EQ(r[0]["exe"], (version / "app").string());
  EXPECT_EQ(r[0]["cwd"], version.string());

  // Installing again (a newer version here) keeps the staging id and one version folder.
  const fs::path v2 = make_package("2.0.0", t.path / "v2.zip");
  ASSERT_EQ(run(QUVEX_INSTALL, {v2.string(), "--root", root.string()}, {"QUVEX_TEST_RECORD=" + rec.string()}), 0);
  EXPECT_EQ(read_file(root / "staging-id"), staging);
  EXPECT_EQ(read_file(root / "current" / "data.txt"), "2.0.0");
  EXPECT_EQ(version_folders(root).size(), 1u);

  // Without --root: the user's data folder, here a temporary one.
  ASSERT_EQ(run(QUVEX_INSTALL, {package.string()}, {"XDG_DATA_HOME=" + (t.path / "data").string()}), 0);
  EXPECT_EQ(read_file(t.path / "data" / kId / "current" / "data.txt"), "1.0.0");

  // A package that is not one: a clear error, no installation.
  write_file(t.path / "bad.zip", "not a zip");
  EXPECT_EQ(WEXITSTATUS(run(QUVEX_INSTALL, {(t.path / "bad.zip").string(), "--root", (t.path / "r2").string()})), 1);
  EXPECT_FALSE(fs::exists(t.path / "r2" / "current"));
}

TEST(Locate, FindsTheInstallationFromTheProgramsPath) {
  auto i = install_v1();
  const fs::path program = i->root / "current" / "app";
  for (const fs::path& p : {program, fs::canonical(program)}) {
    auto inst = update::locate_installation_of(p);
    ASSERT_TRUE(inst) << update::error_text(inst.error());
    EXPECT_EQ(fs::canonical(inst->root), fs::canonical(i->root));
    EXPECT_EQ(inst->current, fs::canonical(i->root / "current"));
    EXPECT_EQ(inst->packages, inst->root / "packages");
    EXPECT_EQ(inst->updater, inst->root / "quvex-update");
    EXPECT_EQ(inst->manifest.id, kId);
    EXPECT_EQ(inst->manifest.version_text, "1.0.0");
    EXPECT_EQ(inst->staging_id + "\n", read_file(i->root / "staging-id"));
  }
  // The running program finds its own: the test app run from the installation does.
  const fs::path rec = i->t.path / "rec";
  EXPECT_EQ(WEXITSTATUS(run(program, {}, {"QUVEX_TEST_RECORD=" + rec.string(), "QUVEX_TEST_MODE=apply"})), 4)
      << "located, but no pending package";
}

TEST(Locate, EachBrokenPieceGivesItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> damage;
    std::string text;  // the start of the error text
  };
  const std::string not_installed = "This application is not properly installed: ";
  const std::vector<Case> cases = {
      {"no staging id", [](const fs::path& r) { fs::remove(r / "staging-id"); }, not_installed + "no staging identifier"},
      {"empty staging id", [](const fs::path& r) { write_file(r / "staging-id", "\n"); },
       not_installed + "the staging identifier is empty"},
      {"another version is installed",
       [](const fs::path& r) {
         fs::create_directories(r / "versions" / "other");
         fs::remove(r / "current");
         fs::create_symlink("versions/other", r / "current");
       },
       not_installed + "the running program is not in the installed version's folder"},
      {"no manifest", [](const fs::path& r) { fs::remove(r / "current" / "manifest.json"); },
       update::error_text(update::Error{update::ErrorKind::ManifestMissing, {}, {}})},
      {"no main property",
       [](const fs::path& r) { write_file(r / "current" / "manifest.json", R"({"id":"a","version":"1.0.0","channel":"c"})"); },
       "This application is missing a required property in its package manifest: main"},
      {"no updater", [](const fs::path& r) { fs::remove(r / "quvex-update"); },
       update::error_text(update::Error{update::ErrorKind::UpdaterMissing, {}, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = install_v1();
    const fs::path program = fs::canonical(i->root / "current" / "app");
    c.damage(i->root);
    auto inst = update::locate_installation_of(program);
    ASSERT_FALSE(inst);
    EXPECT_TRUE(update::error_text(inst.error()).starts_with(c.text)) << update::error_text(inst.error());
  }
  // A program outside any installation.
  auto outside = update::locate_installation_of(TEST_APP);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(update::error_text(outside.error()).starts_with(not_installed)) << update::error_text(outside.error());
}

TEST(Startup, HookArgumentsIgnoreAsciiCaseOnly) {
  for (const char* yes : {"--quvex-hook-install", "--QUVEX-HOOK-UPDATED", "--Quvex-Hook-Obsolete",
                          "--quvex-hook-uninstall"})
    EXPECT_TRUE(update::is_hook_argument(yes)) << yes;
  for (const char* no : {"", "--quvex-hook-install ", "-quvex-hook-install", "--quvex-hook", "--hook-install",
                         "--quvex-hook-ınstall"})
    EXPECT_FALSE(update::is_hook_argument(no)) << no;
}

TEST(Startup, PendingPackageIsTheNewestWholePackageOfThisId) {
  auto i = install_v1();
  const fs::path packages = i->root / "packages";
  EXPECT_FALSE(update::find_pending_package(i->inst));
  make_package("0.9.0", packages / "old.zip");
  make_package("1.0.0", packages / "same.zip");
  EXPECT_FALSE(update::find_pending_package(i->inst)) << "nothing newer";

  make_package("1.5.0", packages / "a.zip");
  make_package("2.0.0", packages / "b.zip");
  make_package("9.0.0", packages / ".partial-123456", kId);   // a download in progress
  make_package("8.0.0", packages / "other.zip", "org.other");  // another application
  write_file(packages / "broken-7.0.0.zip", "PK not really");
  write_file(packages / ".lock", "");
  auto p = update::find_pending_package(i->inst);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, packages / "b.zip");
  EXPECT_EQ(update::to_string(p->version), "2.0.0");
}

TEST(Startup, APackageRefusedBeforeIsNeverPending) {
  auto i = install_v1();
  const fs::path packages = i->root / "packages";
  make_package("1.5.0", packages / "a.zip");
  make_package("2.0.0", packages / "b.zip");
  const fs::path kept = i->t.path / "b.zip";
  fs::copy_file(packages / "b.zip", kept);
  pkg::refuse_package(i->root, packages / "b.zip", "2.0.0", "Zip error: CRC error");
  EXPECT_FALSE(fs::exists(packages / "b.zip")) << "set aside";
  // Back in its folder (a copy, a second download): still not handed over.
  fs::copy_file(kept, packages / "b.zip");
  auto p = update::find_pending_package(i->inst);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, packages / "a.zip");
}

// The record stays small: the newest refusals only, one per package, each reason short
// and whole UTF-8, the file the owner's alone.
TEST(Refusals, KeepTheNewestFewWithBoundedReasons) {
  auto i = install_v1();
  std::string long_reason = "Zip error: entry \"" + std::string(300, 'x');  // the cut falls inside an é
  for (int n = 0; n < 100; ++n) long_reason += "\xc3\xa9";  // é, two bytes each
  std::vector<std::string> shas;
  for (int n = 0; n < 12; ++n) {
    const fs::path file = i->t.path / ("p" + std::to_string(n));
    write_file(file, "package " + std::to_string(n));
    shas.push_back(pkg::hash_file(file)->sha256);
    pkg::refuse_package(i->root, file, "1." + std::to_string(n) + ".0", n == 11 ? long_reason : "reason " + std::to_string(n));
    EXPECT_TRUE(fs::exists(file)) << "a package outside the packages folder stays where it is";
  }
  // The same package again replaces its entry.
  pkg::refuse_package(i->root, i->t.path / "p5", "1.5.0", "again");

  const auto refused = pkg::read_refusals(i->root);
  ASSERT_EQ(refused.size(), pkg::kMaxRefusals);
  EXPECT_EQ(refused.back().sha256, shas[5]);
  EXPECT_EQ(refused.back().reason, "again");
  EXPECT_FALSE(pkg::find_refusal(refused, shas[0])) << "the oldest went";
  const auto cut = pkg::find_refusal(refused, shas[11]);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->version, "1.11.0");
  EXPECT_LE(cut->reason.size(), pkg::kMaxReasonBytes);
  EXPECT_TRUE(cut->reason.ends_with("..."));
  EXPECT_NO_THROW((void)nlohmann::json(cut->reason).dump()) << "cut between characters";
  EXPECT_TRUE(nlohmann::json::accept(read_file(i->root / "refused.json")));
  EXPECT_EQ(mode_of(i->root / "refused.json"), 0600u);
  // Found whatever the case of the checksum's hex digits.
  std::string upper = shas[3];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(pkg::find_refusal(refused, upper));
  // Nothing to hash, nothing recorded.
  pkg::refuse_package(i->root, i->t.path / "absent", "9.0.0", "gone");
  EXPECT_EQ(pkg::read_refusals(i->root).size(), pkg::kMaxRefusals);
}

// A release whose package was refused is neither downloaded nor applied again: the
// download fails with the version and the recorded reason. Another checksum is tried
// (here against a closed port).
TEST(Refusals, ARefusedReleaseIsNotDownloadedAgain) {
  auto i = install_v1();
  const fs::path file = i->t.path / "refused.zip";
  make_package("2.0.0", file);
  pkg::refuse_package(i->root, file, "2.0.0", "Zip error: CRC error");
  update::UpdateClient client{{"http://127.0.0.1:1/"}, i->inst};
  update::UpdateInfo info;
  info.target.version = "2.0.0";
  info.target.file_name = "refused.zip";
  info.target.sha256 = pkg::hash_file(file)->sha256;
  info.target.size = fs::file_size(file);
  for (char& c : info.target.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  auto refused = update::download_updates(client, info, std::move(sender));
  ASSERT_FALSE(refused);
  EXPECT_EQ(update::error_text(refused.error()),
            "Generic error: version 2.0.0 could not be installed before and is not tried again: Zip error: CRC error");
  EXPECT_FALSE(fs::exists(i->root / "packages" / "refused.zip"));

  info.target.sha256 = std::string(64, '0');
  auto [sender2, receiver2] = update::make_channel<std::int16_t>();
  auto tried = update::download_updates(client, info, std::move(sender2));
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, update::ErrorKind::Network) << update::error_text(tried.error());
}

// The lock files are the owner's: another user cannot open them, so cannot hold them,
// even where the folders around them can be entered. An older, wider lock file is
// narrowed when it is next taken.
TEST(Locks, AreTheOwnersOnly) {
  auto i = install_v1();
  const fs::path swap_lock = i->root / "update.lock";
  const fs::path packages_lock = i->root / "packages" / ".lock";
  fs::permissions(swap_lock, static_cast<fs::perms>(0644));
  ASSERT_TRUE(pkg::take_swap_lock(i->root));
  EXPECT_EQ(mode_of(swap_lock), 0600u);
  // A download takes the packages lock (and then fails on a closed port).
  update::UpdateClient client{{"http://127.0.0.1:1/"}, i->inst};
  update::UpdateInfo info;
  info.target.version = "2.0.0";
  info.target.file_name = "v2.zip";
  info.target.sha256 = std::string(64, '0');
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  ASSERT_FALSE(update::download_updates(client, info, std::move(sender)));
  EXPECT_EQ(mode_of(packages_lock), 0600u);
  struct stat st{};
  ASSERT_EQ(::stat(packages_lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "another user's attempt needs root, setpriv and flock: skipped";
  // The folders opened up, as an older installation's were: the files' own modes decide.
  for (const fs::path& dir : {i->t.path, i->root, i->root / "packages"}) fs::permissions(dir, static_cast<fs::perms>(0755));
  const fs::path wide = i->root / "wide.lock";
  write_file(wide, "", 0644);
  const auto as_nobody = [](const fs::path& file) {
    return run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/flock", "-n",
                                    file.string(), "/bin/true"});
  };
  EXPECT_EQ(as_nobody(wide), 0) << "the check itself works: a 0644 file can be held by anyone";
  for (const fs::path& file : {swap_lock, packages_lock}) {
    const int status = as_nobody(file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << file << ": " << status;
  }
}

}  // namespace
