// The installation: the install command, locating an installation from a program's
// path with its failures, and what a program needs at start-up.
#include "install_support.hpp"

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
  EXPECT_EQ(staging.size(), 37u) << staging;  // a UUID and a line end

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

}  // namespace
