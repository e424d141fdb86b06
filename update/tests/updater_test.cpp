// The hand-over to the updater program and the updater program itself, on real
// temporary installations of the test app.
#include "install_support.hpp"

using namespace testing_support;

namespace {

class Updater : public ::testing::Test {
 protected:
  TempDir t;
  fs::path root, rec, v2;

  void SetUp() override {
    adopt_orphans();
    root = t.path / "root";
    rec = t.path / "rec";
    auto inst = pkg::install_package(make_package("1.0.0", t.path / "v1.zip"), root, UPDATER_TESTING);
    ASSERT_TRUE(inst) << update::error_text(inst.error());
    v2 = make_package("2.0.0", t.path / "v2.zip");
  }
  void TearDown() override { eventually([] { return true; }); }

  std::string installed_data() { return read_file(root / "current" / "data.txt"); }
  fs::path installed() { return fs::canonical(root / "current"); }
  std::string env_record() { return "QUVEX_TEST_RECORD=" + rec.string(); }

  // Runs the updater program in this session on `package`, for a process that has
  // already ended, and returns its wait status.
  int run_updater(const fs::path& package, const std::vector<std::string>& env = {},
                  const std::vector<std::string>& restart_args = {}) {
    std::vector<std::string> args = {"apply", "--package", package.string(), "--waitPid", "1"};
    // A process id that no longer runs: a child already waited for.
    pkg::StartOptions o;
    o.new_session = false;
    auto gone = pkg::start_process("/bin/true", {}, o);
    int status = 0;
    ::waitpid(*gone, &status, 0);
    args[4] = std::to_string(*gone);
    if (!restart_args.empty()) {
      args.emplace_back("--");
      args.insert(args.end(), restart_args.begin(), restart_args.end());
    }
    std::vector<std::string> full_env = env;
    full_env.push_back(env_record());
    return run(root / "quvex-update", args, full_env);
  }

  // The installation starts: located from its program, which runs and records.
  void expect_working(const std::string& version) {
    EXPECT_EQ(installed_data(), version);
    auto inst = update::locate_installation_of(root / "current" / "app");
    ASSERT_TRUE(inst) << update::error_text(inst.error());
    EXPECT_EQ(inst->manifest.version_text, version);
    EXPECT_EQ(read_file(root / "current" / "lib" / "link"), "nested " + version);
    const fs::path check = t.path / "check";
    EXPECT_EQ(run(root / "current" / "app", {"check"}, {"QUVEX_TEST_RECORD=" + check.string()}), 0);
    EXPECT_EQ(records(check).back()["exe"], (installed() / "app").string());
    // Nothing left of other versions or of a swap in progress.
    EXPECT_EQ(version_folders(root), std::vector<std::string>{installed().filename().string()});
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current.new")));
  }
};

// The updater's stand-in: the test app, which records the arguments it gets.
TEST_F(Updater, ApplyHandsFiveArgumentsToTheUpdaterAndEndsWithZero) {
  fs::copy_file(TEST_APP, root / "quvex-update", fs::copy_options::overwrite_existing);
  fs::copy_file(v2, root / "packages" / "v2.zip");
  const int status = run(root / "current" / "app", {}, {env_record(), "QUVEX_TEST_MODE=apply"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(eventually([&] { return records(rec).size() >= 2; }));
  const auto r = records(rec);
  const auto& app = r[0];
  const auto& updater = r[1];
  EXPECT_EQ(updater["args"], nlohmann::json({"apply", "--package", (fs::canonical(root) / "packages" / "v2.zip").string(),
                                             "--waitPid", std::to_string(app["pid"].get<int>())}));
  EXPECT_EQ(updater["cwd"], fs::canonical(root).string());
  EXPECT_NE(updater["sid"], app["sid"]);
  EXPECT_EQ(updater["sid"], updater["pid"]) << "a session of its own";
  EXPECT_EQ(updater["stdin"], "/dev/null");
}

TEST_F(Updater, StartupHandOverAddsTheProgramsArgumentsAfterTwoDashes) {
  fs::copy_file(TEST_APP, root / "quvex-update", fs::copy_options::overwrite_existing);
  fs::copy_file(v2, root / "packages" / "v2.zip");
  ASSERT_EQ(run(root / "current" / "app", {"--flag", "two words", "--"}, {env_record(), "QUVEX_TEST_MODE=startup"}), 0);
  ASSERT_TRUE(eventually([&] { return records(rec).size() >= 3; }));
  const auto r = records(rec);
  const auto updater = *std::find_if(r.begin(), r.end(), [](auto& x) { return x["args"][0] == "apply"; });
  EXPECT_EQ(updater["args"],
            nlohmann::json({"apply", "--package", (fs::canonical(root) / "packages" / "v2.zip").string(), "--waitPid",
                            std::to_string(r[0]["pid"].get<int>()), "--", "--flag", "two words", "--"}));
}

TEST_F(Updater, ApplyFailuresReturnWithTheirTexts) {
  auto inst = update::locate_installation_of(root / "current" / "app");
  ASSERT_TRUE(inst);
  update::UpdateClient client{{"http://127.0.0.1:1/"}, *inst};
  update::UpdateInfo info;
  info.target.file_name = "missing.zip";
  EXPECT_EQ(update::error_text(update::apply_updates_and_restart(client, info)),
            "File does not exist: " + (inst->packages / "missing.zip").string());
  info.target.file_name = "../v2.zip";
  EXPECT_EQ(update::apply_updates_and_restart(client, info).kind, update::ErrorKind::Generic);

  fs::copy_file(v2, root / "packages" / "v2.zip");
  fs::remove(root / "quvex-update");
  info.target.file_name = "v2.zip";
  EXPECT_EQ(update::error_text(update::apply_updates_and_restart(client, info)),
            update::error_text(update::Error{update::ErrorKind::UpdaterMissing, {}, {}}));
}

// The whole road: the app applies, the updater waits for it, swaps, runs the updated
// hook and restarts the new version with the arguments and the restarted marker, in the
// working folder the app had (a version folder it ran in goes with its version).
TEST_F(Updater, SwapsInTheNewVersionAndRestartsIt) {
  const fs::path work = t.path / "work";
  fs::create_directories(work);
  for (const bool in_version_folder : {false, true}) {
    SCOPED_TRACE(in_version_folder ? "started in its version folder" : "started in a folder of its own");
    ASSERT_TRUE(pkg::install_package(t.path / "v1.zip", root, UPDATER_TESTING));
    fs::remove(rec);
    fs::copy_file(v2, root / "packages" / "v2.zip", fs::copy_options::overwrite_existing);
    make_package("1.5.0", root / "packages" / "older.zip");
    const fs::path old_version = installed();
    ASSERT_EQ(run(root / "current" / "app", {"--x", "y z"}, {env_record(), "QUVEX_TEST_MODE=slow"},
                  in_version_folder ? old_version : work),
              0);
    const auto restarts = wait_restarts(rec, 1);
    ASSERT_EQ(restarts.size(), 1u);
    const auto r = records(rec);

    const auto& restarted = restarts[0];
    EXPECT_EQ(restarted["args"], nlohmann::json({"--x", "y z"}));
    EXPECT_EQ(restarted["exe"], (installed() / "app").string());
    EXPECT_EQ(restarted["cwd"], (in_version_folder ? installed() : fs::canonical(work)).string());
    EXPECT_EQ(restarted["stdin"], "/dev/null");
    // The updater waited: the new version started after the old process ended.
    const auto exit = std::find_if(r.begin(), r.end(), [](auto& x) { return x["event"] == "exit"; });
    ASSERT_NE(exit, r.end());
    EXPECT_GE(restarted["time"].get<long long>(), (*exit)["time"].get<long long>());
    // The new version's updated hook ran before the restart, in its version folder.
    const auto hook = std::find_if(r.begin(), r.end(), [](auto& x) { return x["args"][0] == "--quvex-hook-updated"; });
    ASSERT_NE(hook, r.end());
    EXPECT_EQ((*hook)["args"], nlohmann::json({"--quvex-hook-updated", "2.0.0"}));
    EXPECT_EQ((*hook)["cwd"], installed().string());

    // The old version goes after the restart, while the updater still holds the lock.
    ASSERT_TRUE(pkg::take_swap_lock(root));
    expect_working("2.0.0");
    EXPECT_FALSE(fs::exists(old_version));
    EXPECT_FALSE(fs::exists(root / "swap.pending"));
    EXPECT_TRUE(fs::exists(root / "packages" / "v2.zip"));
    EXPECT_FALSE(fs::exists(root / "packages" / "older.zip")) << "older packages are removed";
    const std::string log = read_file(root / "update.log");
    EXPECT_NE(log.find("installed version 2.0.0"), std::string::npos);
    EXPECT_LT(log.rfind("started " + (installed() / "app").string()), log.rfind("removed " + old_version.string())) << log;
    EXPECT_TRUE(refusals(root).empty());
  }
}

// Started by a program that did not pass its folder, the updater reads the folder of the
// process it waits for while that process still runs.
TEST_F(Updater, RestartsInTheFolderOfTheProcessItWaitedFor) {
  const fs::path work = t.path / "work";
  fs::create_directories(work);
  pkg::StartOptions o;
  o.new_session = false;
  o.working_dir = work;
  // Long enough for a slow start of the updater (a sanitizer build on a busy machine).
  auto waited = pkg::start_process("/bin/sleep", {"3"}, o);
  ASSERT_TRUE(waited);
  fs::remove(rec);
  const int status = run(root / "quvex-update", {"apply", "--package", v2.string(), "--waitPid", std::to_string(*waited)},
                         {env_record()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto restarts = wait_restarts(rec, 1);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["cwd"], fs::canonical(work).string());
  expect_working("2.0.0");
}

TEST_F(Updater, RefusedOrFailedPackagesKeepTheOldVersionAndRestartIt) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* log;      // in the log and the recorded reason
    const char* version;  // recorded
  };
  const std::string payload(8192, 'P');
  const std::vector<Case> cases = {
      {"corrupt archive",
       [&] {
         const std::string bytes = read_file(v2);
         write_file(t.path / "cut.zip", bytes.substr(0, bytes.size() / 2));
         return t.path / "cut.zip";
       },
       "Zip error", ""},
      {"another id", [&] { return make_package("3.0.0", t.path / "other.zip", "org.other"); }, "is for org.other",
       "3.0.0"},
      {"not newer", [&] { return make_package("0.9.0", t.path / "older.zip"); }, "is not newer", "0.9.0"},
      {"missing", [&] { return t.path / "nothing.zip"; }, "File does not exist", ""},
      {"bad checksum while unpacking",
       [&] {
         make_zip(t.path / "crc.zip", {{"manifest.json", manifest_json("2.0.0")}, {"app", read_file(TEST_APP), S_IFREG | 0755},
                                       {"payload", payload, S_IFREG | 0644, true}});
         std::string bytes = read_file(t.path / "crc.zip");
         bytes[bytes.find(payload) + 10] = 'Q';
         write_file(t.path / "crc.zip", bytes);
         return t.path / "crc.zip";
       },
       "CRC error", "2.0.0"},
      {"entry that cannot be created",
       [&] {
         make_zip(t.path / "through.zip", {{"manifest.json", manifest_json("2.0.0")},
                                           {"app", read_file(TEST_APP), S_IFREG | 0755},
                                           {"l", ".", S_IFLNK | 0777},
                                           {"l/x", "data"}});
         return t.path / "through.zip";
       },
       "passes through a symlink", "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(rec);
    // Handed over from the packages folder, as the start-up handling and the apply do.
    const fs::path made = c.make();
    const fs::path package = root / "packages" / made.filename();
    std::error_code ec;
    fs::rename(made, package, ec);
    const std::string sha256 = fs::exists(package) ? pkg::hash_file(package)->sha256 : "";
    const std::size_t refused_before = refusals(root).size();
    const fs::path before = installed();
    const int status = run_updater(package, {}, {"--again"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(installed(), before);
    const auto restarts = wait_restarts(rec, 1);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["exe"], (before / "app").string());
    EXPECT_EQ(restarts[0]["args"], nlohmann::json({"--again"}));
    expect_working("1.0.0");
    EXPECT_NE(read_file(root / "update.log").find(c.log), std::string::npos) << read_file(root / "update.log");

    // Recorded with its checksum and reason, and set aside: never handed over again.
    const auto refused = refusals(root);
    if (sha256.empty()) {
      EXPECT_EQ(refused.size(), refused_before) << "nothing there, nothing recorded";
      continue;
    }
    ASSERT_EQ(refused.size(), refused_before + 1);
    EXPECT_EQ(refused.back()["sha256"], sha256);
    EXPECT_EQ(refused.back()["version"], c.version);
    EXPECT_NE(refused.back()["reason"].get<std::string>().find(c.log), std::string::npos) << refused.back();
    EXPECT_FALSE(fs::exists(package));
  }
  EXPECT_EQ(mode_of(root / "refused.json"), 0600u);
}

// The updated hook of the new version decides: whenever it does not end with 0 the old
// version stays installed whole, is restarted, and the package is refused.
TEST_F(Updater, ANewVersionWhoseUpdatedHookFailsIsNeverInstalled) {
  make_zip(t.path / "noexec.zip", {{"manifest.json", manifest_json("2.0.0")},
                                   {"app", "#!/nonexistent/interpreter\n", S_IFREG | 0755}});
  const struct {
    const char* name;
    fs::path package;
    std::vector<std::string> env;
    const char* reason;
  } cases[] = {
      {"fails", v2, {"QUVEX_TEST_HOOK=fail"}, "the updated hook of version 2.0.0 ended with exit code 3"},
      {"is killed", v2, {"QUVEX_TEST_HOOK=kill"}, "the updated hook of version 2.0.0 was ended by signal 9"},
      {"times out", v2, {"QUVEX_TEST_HOOK=hang", "QUVEX_UPDATE_TEST_HOOK_MS=300"},
       "the updated hook of version 2.0.0 did not end within 300 ms"},
      {"cannot start", t.path / "noexec.zip", {}, "the updated hook of version 2.0.0 could not be started: IO error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(rec);
    const fs::path package = root / "packages" / "v2.zip";
    fs::copy_file(c.package, package, fs::copy_options::overwrite_existing);
    const std::string sha256 = pkg::hash_file(package)->sha256;
    const fs::path before = installed();
    const int status = run_updater(package, c.env, {"--again"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(installed(), before) << "the same folder is still current";
    const auto restarts = wait_restarts(rec, 1);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["exe"], (before / "app").string());
    EXPECT_EQ(restarts[0]["args"], nlohmann::json({"--again"}));
    expect_working("1.0.0");
    EXPECT_FALSE(fs::exists(root / "swap.pending"));
    const auto refused = refusals(root);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back()["sha256"], sha256);
    EXPECT_TRUE(refused.back()["reason"].get<std::string>().starts_with(c.reason)) << refused.back();
    EXPECT_FALSE(fs::exists(package));
  }
}

// A crash at any step leaves an installation that starts, and the next run finishes
// the update (or, once the swap happened, settles it and finds nothing more to do).
TEST_F(Updater, KilledAtAnyStepLeavesAWorkingInstallation) {
  const struct {
    const char* step;
    bool swapped;
    int again;  // the next run's exit code
  } steps[] = {{"waited", false, 0},         {"locked", false, 0},         {"verified", false, 0},
               {"unpack-started", false, 0}, {"unpacked-entry", false, 0}, {"unpack-written", false, 0},
               {"unpacked", false, 0},       {"staged", false, 0},         {"hook-ended", false, 0},
               {"swapped", true, 0},         {"restarting", true, 1},      {"restarted", true, 1},
               {"old-removed", true, 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Each round starts from version 1.0.0 again.
    ASSERT_TRUE(pkg::install_package(t.path / "v1.zip", root, UPDATER_TESTING));
    const int killed = run_updater(v2, {std::string("QUVEX_UPDATE_TEST_KILL_AT=") + s.step});
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_EQ(installed_data(), s.swapped ? "2.0.0" : "1.0.0");
    auto inst = update::locate_installation_of(root / "current" / "app");
    ASSERT_TRUE(inst) << update::error_text(inst.error());

    const int again = run_updater(v2);
    ASSERT_TRUE(WIFEXITED(again));
    EXPECT_EQ(WEXITSTATUS(again), s.again);
    expect_working("2.0.0");
    EXPECT_FALSE(fs::exists(root / "swap.pending"));
  }
}

// A version folder that is not installed (a crashed unpack's, or the old version of an
// update stopped after its restart, before the removal) is removed by the next start of
// the installed program, unless another run holds the lock: then that start neither waits
// nor touches anything.
TEST_F(Updater, TheNextStartRemovesVersionFoldersLeftBehind) {
  const struct {
    const char* step;
    const char* installed;
    bool restarted;
  } cases[] = {{"unpacked-entry", "1.0.0", false}, {"restarted", "2.0.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(pkg::install_package(t.path / "v1.zip", root, UPDATER_TESTING));
    fs::remove(rec);
    const int killed = run_updater(v2, {std::string("QUVEX_UPDATE_TEST_KILL_AT=") + c.step});
    ASSERT_TRUE(WIFSIGNALED(killed)) << killed;
    ASSERT_EQ(version_folders(root).size(), 2u);
    if (c.restarted)
      EXPECT_EQ(wait_restarts(rec, 1).size(), 1u) << "the new version runs before the old one goes";
    else
      EXPECT_TRUE(records(rec).empty());
    const fs::path check = t.path / "check";
    const std::vector<std::string> env = {"QUVEX_TEST_RECORD=" + check.string(), "QUVEX_TEST_MODE=pending"};
    {
      auto held = pkg::take_swap_lock(root);
      ASSERT_TRUE(held);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(WEXITSTATUS(run(root / "current" / "app", {}, env)), 4) << "no pending package";
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_EQ(version_folders(root).size(), 2u);
    }
    EXPECT_EQ(WEXITSTATUS(run(root / "current" / "app", {}, env)), 4);
    expect_working(c.installed);
  }
}

// Two updaters on one package (two starts at once found it pending): one swaps, and the
// application is started once.
TEST_F(Updater, TwoRunsAtOnceSwapOnceAndStartOnce) {
  fs::remove(rec);
  pkg::StartOptions o;
  o.new_session = false;
  o.extra_env = {env_record()};
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto pid = pkg::start_process(root / "quvex-update", {"apply", "--package", v2.string(), "--waitPid", "999999999"}, o);
    ASSERT_TRUE(pid);
    pids.push_back(*pid);
  }
  std::vector<int> codes;
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    codes.push_back(WEXITSTATUS(status));
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(wait_restarts(rec, 1).size(), 1u);
  // Time for a second start, which must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(wait_restarts(rec, 1).size(), 1u);
  expect_working("2.0.0");
  EXPECT_TRUE(refusals(root).empty()) << "the release the other run installed is nothing to do, not refused";
}

// A lock that another process keeps does not keep the application down: after its wait
// the updater changes nothing and restarts the installed version.
TEST_F(Updater, GivesUpTheSwapLockAfterItsWait) {
  auto held = pkg::take_swap_lock(root);
  ASSERT_TRUE(held);
  fs::remove(rec);
  const int status = run_updater(v2, {"QUVEX_UPDATE_TEST_LOCK_WAIT_MS=400"}, {"--again"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const auto restarts = wait_restarts(rec, 1);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["args"], nlohmann::json({"--again"}));
  EXPECT_EQ(restarts[0]["nothing_installed"], "1") << "that start hands the package over not again";
  expect_working("1.0.0");
  EXPECT_NE(read_file(root / "update.log").find("cannot take the lock: IO error: " + (root / "update.lock").string() +
                                                " is held by another process for more than 400 ms"),
            std::string::npos)
      << read_file(root / "update.log");
}

TEST(UpdaterArgs, AreReadStrictly) {
  auto ok = pkg::parse_updater_args({"apply", "--package", "/p.zip", "--waitPid", "42", "--", "--package", "x"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->package, "/p.zip");
  EXPECT_EQ(ok->wait_pid, 42);
  EXPECT_EQ(ok->restart_args, (std::vector<std::string>{"--package", "x"}));
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},
           {"install", "--package", "p", "--waitPid", "1"},
           {"apply", "--package", "p"},
           {"apply", "--waitPid", "1"},
           {"apply", "--package", "p", "--waitPid", "-1"},
           {"apply", "--package", "p", "--waitPid", "12x"},
           {"apply", "--package", "p", "--waitPid", "1", "--other", "v"},
           {"apply", "--package"}}) {
    EXPECT_FALSE(pkg::parse_updater_args(bad)) << nlohmann::json(bad).dump();
  }
}

}  // namespace
