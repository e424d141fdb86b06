// The update road under hard conditions, on real temporary installations of the test
// app: a full disk, a version too long for a folder, a damaged refusal record, kills
// before the updated hook succeeded, two updaters on one package, a lock held for long,
// foreign files among the versions and installations made wider by older versions.
#include "error.hpp"
#include "install_support.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

using namespace testing_support;

namespace {

bool is_hook_record(const nlohmann::json& r) {
  return !r["args"].empty() && r["args"][0] == "--quvex-hook-updated";
}

class Road : public ::testing::Test {
 protected:
  TempDir t;
  fs::path root, rec, v1, v2;

  void SetUp() override {
    adopt_orphans();
    rec = t.path / "rec";
    v1 = make_package("1.0.0", t.path / "v1.zip");
    v2 = make_package("2.0.0", t.path / "v2.zip");
    install_at(t.path / "root");
  }
  void TearDown() override { eventually([] { return true; }); }

  void install_at(const fs::path& where) {
    root = where;
    auto inst = pkg::install_package(v1, root, UPDATER_TESTING);
    ASSERT_TRUE(inst) << update::error_text(inst.error());
  }
  std::string installed_data() { return read_file(root / "current" / "data.txt"); }
  fs::path installed() { return fs::canonical(root / "current"); }
  std::string env_record() { return "QUVEX_TEST_RECORD=" + rec.string(); }
  update::Installation installation() { return *update::locate_installation_of(root / "current" / "app"); }

  // The updater program on `package`, for a process that has already ended.
  std::vector<std::string> updater_args(const fs::path& package) {
    pkg::StartOptions o;
    o.new_session = false;
    auto gone = pkg::start_process("/bin/true", {}, o);
    int status = 0;
    ::waitpid(*gone, &status, 0);
    return {"apply", "--package", package.string(), "--waitPid", std::to_string(*gone)};
  }
  int run_updater(const fs::path& package, std::vector<std::string> env = {}) {
    env.push_back(env_record());
    return run(root / "quvex-update", updater_args(package), env);
  }

  // A start of the installed program acting as the launcher does.
  int start_launcher(std::vector<std::string> env = {}) {
    env.push_back(env_record());
    env.emplace_back("QUVEX_TEST_MODE=launcher");
    return run(root / "current" / "app", {}, env);
  }
  std::size_t count(std::string_view event) {
    const auto r = records(rec);
    return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [&](auto& x) { return x["event"] == event; }));
  }

  // The download of `package` as the feed would offer it, from a port where nothing
  // listens: any error but a Network one came without a request.
  std::expected<void, update::Error> download(const fs::path& package, const std::string& version) {
    update::UpdateClient client{{"http://127.0.0.1:1/"}, installation()};
    update::UpdateInfo info;
    info.target.version = version;
    info.target.file_name = package.filename().string();
    info.target.sha256 = pkg::hash_file(package)->sha256;
    info.target.size = fs::file_size(package);
    auto [sender, receiver] = update::make_channel<std::int16_t>();
    return update::download_updates(client, info, std::move(sender));
  }
};

// A full disk (no byte, or no inode, left) costs one attempt: the package is set aside,
// not refused, the installed version runs, and the check neither downloads it again nor
// asks the server while nothing changed. Once there is room, the check takes the package
// back and the next start installs it.
TEST_F(Road, AFullDiskCostsOneAttemptAndTheUpdateComesOnceThereIsRoom) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "a small disk of its own needs a private mount namespace (root): skipped";
  for (const bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "no inode left" : "no byte left");
    fs::remove(rec);
    const fs::path disk = t.path / (inodes ? "inodes" : "bytes");
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128m,nr_inodes=400,mode=0700"), 0) << std::strerror(errno);
    install_at(disk / "root");
    const fs::path package = root / "packages" / "v2.zip";
    fs::copy_file(v2, package);
    const std::string sha256 = pkg::hash_file(package)->sha256;

    // Filled up to the last byte, or the last inode.
    const fs::path filler = disk / "filler";
    fs::create_directories(filler);
    if (inodes) {
      for (int n = 0;; ++n) {
        const int fd = ::open((filler / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) break;
        ::close(fd);
      }
    } else {
      const int fd = ::open((filler / "bytes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string chunk(1 << 20, 'x');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
    }
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
    ASSERT_EQ(inodes ? vfs.f_favail : vfs.f_bavail, 0u);

    ASSERT_EQ(start_launcher(), 0);
    const auto restarts = wait_restarts(rec, 1);
    ASSERT_EQ(restarts.size(), 1u);
    // Time for more hand-overs, which must not come.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    reap();
    EXPECT_EQ(count("handed-over"), 1u);
    EXPECT_EQ(wait_restarts(rec, 1).size(), 1u);
    EXPECT_EQ(restarts[0]["exe"], (installed() / "app").string());
    EXPECT_EQ(restarts[0]["nothing_installed"], "1");
    EXPECT_EQ(installed_data(), "1.0.0");
    EXPECT_FALSE(fs::exists(package));
    EXPECT_TRUE(refusals(root).empty()) << "the machine's failure, not the package's";
    EXPECT_TRUE(fs::exists(root / "packages" / (".deferred-28-" + sha256)));

    // The check while the disk is still full: the download's failure, at once.
    auto full = download(v2, "2.0.0");
    ASSERT_FALSE(full);
    EXPECT_EQ(update::error_text(full.error()),
              "IO error: No space left on device (os error 28); version 2.0.0 could not be installed and is tried "
              "again once the disk has room for it, or after an hour");

    // Room again: the check takes the package back without fetching it, and the next
    // start installs it.
    fs::remove_all(filler);
    auto back = download(v2, "2.0.0");
    ASSERT_TRUE(back) << update::error_text(back.error());
    EXPECT_EQ(pkg::hash_file(package)->sha256, sha256);
    ASSERT_EQ(start_launcher(), 0);
    ASSERT_EQ(wait_restarts(rec, 2).size(), 2u);
    EXPECT_EQ(installed_data(), "2.0.0");
    EXPECT_TRUE(refusals(root).empty());
    EXPECT_FALSE(fs::exists(root / "packages" / (".deferred-28-" + sha256)));
    eventually([] { return true; });
    ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
  }
}

// A version too long to name a folder is refused when the package is read, with a clear
// text; what is recorded is bounded, the refusals before are kept, and the check does not
// fetch that release again.
TEST_F(Road, AVersionTooLongForAFolderIsRefusedOnceAndRecordedBounded) {
  for (int n = 0; n < 3; ++n) {
    write_file(t.path / ("p" + std::to_string(n)), "package " + std::to_string(n));
    pkg::refuse_package(root, t.path / ("p" + std::to_string(n)), "1.0." + std::to_string(n), "reason");
  }
  const std::string version = "2.0.0-" + std::string(70'000, 'a');
  const nlohmann::ordered_json manifest = {{"id", kId}, {"version", version}, {"channel", "stable"}, {"main", "app"}};
  const fs::path package = root / "packages" / "long.zip";
  make_zip(package, {{"manifest.json", manifest.dump()}, {"app", read_file(TEST_APP), S_IFREG | 0755}});
  const fs::path kept = t.path / "long.zip";
  fs::copy_file(package, kept);

  const int status = run_updater(package);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(fs::exists(package));
  const auto refused = refusals(root);
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0]["version"], "1.0.0");
  EXPECT_EQ(refused.back()["sha256"], pkg::hash_file(kept)->sha256);
  EXPECT_EQ(refused.back()["version"], "") << "its manifest could not be read";
  EXPECT_NE(refused.back()["reason"].get<std::string>().find(
                "is too long to name a folder (70006 bytes, at most 246)"),
            std::string::npos)
      << refused.back();
  EXPECT_LT(fs::file_size(root / "refused.json"), 8192u);
  EXPECT_LT(fs::file_size(root / "update.log"), 8192u) << "the log quotes an excerpt too";

  auto again = download(kept, version);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, update::ErrorKind::Generic) << update::error_text(again.error());
  EXPECT_LT(update::error_text(again.error()).size(), 1000u);

  // The longest version that still names a folder is read; one byte more is not.
  EXPECT_TRUE(pkg::parse_manifest(pkg::manifest_text(testing_support::manifest("1.0.0-" + std::string(240, 'a')))));
  auto longer = pkg::parse_manifest(pkg::manifest_text(testing_support::manifest("1.0.0-" + std::string(241, 'a'))));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind, update::ErrorKind::Generic);
}

// A record that was damaged, cut, or written too large by an older version keeps every
// entry that can still be read, each field bounded.
TEST(RefusalRecord, ADamagedOrOversizedRecordKeepsWhatItCan) {
  TempDir t;
  const auto sha = [](char c) { return std::string(64, c); };
  const auto entry = [&](char c, const std::string& version) {
    return nlohmann::ordered_json{{"version", version}, {"sha256", sha(c)}, {"reason", "r"}};
  };
  const auto record = [&](std::vector<nlohmann::ordered_json> entries) {
    return nlohmann::ordered_json{{"refused", entries}}.dump(1);
  };
  const std::string whole = record({entry('a', "1.0.0"), entry('b', "1.1.0"), entry('c', "1.2.0")});
  const std::string huge = record({entry('a', "2.0.0-" + std::string(70'000, 'x')),
                                   entry('b', "2.0.0-" + std::string(70'000, 'y')), entry('c', "1.2.0")});
  const struct {
    const char* name;
    std::string text;
    std::string kept;  // the first letters of the checksums read
  } cases[] = {
      {"whole", whole, "abc"},
      {"cut in the third entry", whole.substr(0, whole.rfind("sha256")), "ab"},
      {"garbage after it", whole + "}]garbage", "abc"},
      {"a checksum that is none", record({entry('a', "1.0.0"), entry('x', "1.1.0"), entry('c', "1.2.0")}), "ac"},
      {"larger than ours ever are", huge, "abc"},
      {"not JSON", "\x01\x02 not a record", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t.path / "refused.json", c.text, 0600);
    std::string kept;
    for (const auto& r : pkg::read_refusals(t.path)) {
      kept += r.sha256[0];
      EXPECT_LE(r.version.size(), 200u + 3u);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// Killed at any moment before its updated hook succeeded, an update leaves the old
// version installed, even when the new one could never run (here it exits at once);
// the next start of the launcher hands the package over again and the update completes.
// Killed after the swap, the new version (whose hook succeeded) is installed.
TEST_F(Road, KilledBeforeTheHookSucceededTheOldVersionRuns) {
  const struct {
    const char* name;
    const char* kill_at;  // a step, or none: SIGKILL from outside during a slow hook
    const char* runs;
  } cases[] = {{"once staged", "staged", "1.0.0"},
               {"during the hook", nullptr, "1.0.0"},
               {"once the hook ended", "hook-ended", "1.0.0"},
               {"once swapped", "swapped", "2.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_at(root);
    fs::remove(rec);
    const fs::path package = root / "packages" / "v2.zip";
    fs::copy_file(v2, package, fs::copy_options::overwrite_existing);
    if (c.kill_at) {
      const int killed = run_updater(package, {std::string("QUVEX_UPDATE_TEST_KILL_AT=") + c.kill_at});
      ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    } else {
      pkg::StartOptions o;
      o.new_session = false;
      o.extra_env = {env_record(), "QUVEX_TEST_HOOK=slow"};
      auto updater = pkg::start_process(root / "quvex-update", updater_args(package), o);
      ASSERT_TRUE(updater);
      nlohmann::json hook;
      ASSERT_TRUE(eventually([&] {
        for (auto& r : records(rec))
          if (is_hook_record(r)) hook = r;
        return !hook.is_null();
      }));
      ASSERT_EQ(::kill(*updater, SIGKILL), 0);
      int status = 0;
      ::waitpid(*updater, &status, 0);
      // The hook goes on alone and ends; it changes nothing.
      const pid_t hook_pid = hook["pid"].get<pid_t>();
      ASSERT_TRUE(eventually([&] { return ::kill(hook_pid, 0) != 0; }));
    }

    // The next start, as the new version would exit at once: the old version runs.
    fs::remove(rec);
    ASSERT_EQ(run(root / "current" / "app", {}, {env_record()}), 0);
    EXPECT_EQ(records(rec).at(0)["exe"], (installed() / "app").string());
    EXPECT_EQ(installed_data(), c.runs);

    const int launched = start_launcher();
    if (std::string_view(c.runs) == "1.0.0") {
      ASSERT_EQ(launched, 0);
      ASSERT_EQ(wait_restarts(rec, 1).size(), 1u);
    } else {
      EXPECT_EQ(WEXITSTATUS(launched), 4) << "installed: nothing pending";
    }
    EXPECT_EQ(installed_data(), "2.0.0");
    EXPECT_TRUE(refusals(root).empty());
    EXPECT_FALSE(fs::exists(root / "swap.pending"));
    eventually([&] { return version_folders(root).size() == 1; });
    EXPECT_EQ(version_folders(root), std::vector<std::string>{installed().filename().string()});
  }
}

// A second start while the updated hook runs (two starts at once) runs the old version,
// which hands the same package over too: the release is installed once, started once, and
// nothing is refused, so a reinstall of the old version is offered it again.
TEST_F(Road, TwoUpdatersOnOnePackageInstallItAndRefuseNothing) {
  const fs::path package = root / "packages" / "v2.zip";
  fs::copy_file(v2, package);
  const fs::path old_version = installed();
  ASSERT_EQ(start_launcher({"QUVEX_TEST_HOOK=slow"}), 0);
  ASSERT_TRUE(eventually([&] {
    const auto r = records(rec);
    return std::any_of(r.begin(), r.end(), is_hook_record);
  }));
  ASSERT_EQ(start_launcher(), 0);
  EXPECT_EQ(records(rec).back()["exe"], (old_version / "app").string()) << "not the unconfirmed version";
  EXPECT_EQ(count("handed-over"), 2u);

  ASSERT_EQ(wait_restarts(rec, 1).size(), 1u);
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_file(root / "update.log");
    return log.find("is installed already; nothing to do") != std::string::npos;
  })) << read_file(root / "update.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(wait_restarts(rec, 1).size(), 1u) << "started once";
  EXPECT_EQ(installed_data(), "2.0.0");
  EXPECT_TRUE(refusals(root).empty());

  install_at(root);
  auto pending = update::find_pending_package(installation());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->path, package);
}

// While another process keeps the swap lock, the version restarted after the updater's
// wait does not hand the same package over again, and the mark of such a start does not
// reach the programs it starts.
TEST_F(Road, ARestartAfterNothingWasInstalledHandsNothingOver) {
  fs::copy_file(v2, root / "packages" / "v2.zip");
  {
    auto held = pkg::take_swap_lock(root);
    ASSERT_TRUE(held);
    ASSERT_EQ(start_launcher({"QUVEX_UPDATE_TEST_LOCK_WAIT_MS=300"}), 0);
    const auto restarts = wait_restarts(rec, 1);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["nothing_installed"], "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reap();
    EXPECT_EQ(count("handed-over"), 1u);
    EXPECT_EQ(installed_data(), "1.0.0");
  }
  ::setenv(pkg::kNothingInstalledVariable, "1", 1);
  EXPECT_FALSE(update::find_pending_package(installation()));
  EXPECT_EQ(std::getenv(pkg::kNothingInstalledVariable), nullptr);
  EXPECT_TRUE(update::find_pending_package(installation())) << "the next start hands it over";
}

// The clean-up of the versions folder removes the version folders it made and nothing
// else there; of the root's temporary files, only those of its own records.
TEST_F(Road, TheCleanUpRemovesOnlyWhatTheFrameworkMade) {
  const fs::path versions = root / "versions";
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "mine");
  fs::create_directories(versions / "2.0.0-0123abcd");  // a leftover of ours
  fs::create_directories(versions / "3.0.0-rc.1-89abcdef");
  write_file(versions / "notes.txt", "not ours");
  write_file(versions / "1.0.0-0123abce", "a file named like a folder");
  fs::create_directories(versions / "mine");
  fs::create_directories(versions / "backup-0123abcd");
  fs::create_symlink(outside, versions / "4.0.0-0123abcd");
  write_file(root / "refused.json.tmp-0011aabb", "{");
  write_file(root / "notes.tmp-0011aabb", "not ours");
  pkg::remove_leftovers(root);
  std::vector<std::string> expected = {"1.0.0-0123abce", "4.0.0-0123abcd", "backup-0123abcd", "mine", "notes.txt",
                                       installed().filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(version_folders(root), expected);
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "refused.json.tmp-0011aabb"));
  EXPECT_TRUE(fs::exists(root / "notes.tmp-0011aabb"));
}

// An installation made by an older version (R 0755, lock files 0644) is narrowed by the
// start-up handling and the updater program; a lock file others could open is replaced,
// so a descriptor opened on it while it was 0644 holds nothing that counts.
TEST_F(Road, AnOlderWiderInstallationIsNarrowedOnUse) {
  const fs::path swap_lock = root / "update.lock";
  const fs::path packages_lock = root / "packages" / ".lock";
  write_file(packages_lock, "", 0644);
  fs::permissions(swap_lock, static_cast<fs::perms>(0644));
  for (const fs::path& dir : {root, root / "versions", root / "packages"}) fs::permissions(dir, static_cast<fs::perms>(0755));
  // Opened and held while anyone could: as another user's process would.
  const int old_swap = ::open(swap_lock.c_str(), O_RDONLY | O_CLOEXEC);
  const int old_packages = ::open(packages_lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(old_swap, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(old_packages, LOCK_EX | LOCK_NB), 0);

  EXPECT_FALSE(update::find_pending_package(installation()));
  for (const fs::path& dir : {root, root / "versions", root / "packages"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(swap_lock), 0600u) << "a new file, taken by the start-up handling";
  auto held = pkg::try_swap_lock(root);
  EXPECT_TRUE(held) << "the old descriptor does not hold the new file";
  // The download takes the packages lock at once (and then fails on a closed port).
  auto fetched = download(v2, "2.0.0");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, update::ErrorKind::Network) << update::error_text(fetched.error());
  EXPECT_EQ(mode_of(packages_lock), 0600u);
  ::close(old_swap);
  ::close(old_packages);

  // The updater program narrows it too (here it then finds the lock held and gives up).
  fs::permissions(root, static_cast<fs::perms>(0755));
  const int status = run_updater(v2, {"QUVEX_UPDATE_TEST_LOCK_WAIT_MS=100"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(mode_of(root), 0700u);
}

}  // namespace
