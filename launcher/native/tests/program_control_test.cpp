// Stopping and starting the configured program. Every process stopped here is a
// copy of the probe program that this test started itself, under a name with a
// random part that nothing else on the machine carries (checked before each run).
#include "program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that children get the test's current environment, including PATH and
// the QVX_PROBE_* variables changed with setenv.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives ten characters from a 36-symbol alphabet. sizeof counts the terminating NUL, hence the -
// 1. The generator is static and seeded once per process, so each call continues the same sequence
// and successive names differ.
std::string random_part() {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (int i = 0; i < 10; ++i) text += kAlphabet[generator() % (sizeof kAlphabet - 1)];
  return text;
}

// A missing or unreadable file leaves the stream failed, so the result is an empty string rather
// than an error.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Device and inode as "dev:ino", so two paths or descriptors naming the same file give the same
// text. A failed stat gives "missing".
std::string identity(const fs::path& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Same format as the probe's own report, so an inherited descriptor can be compared with the
// probe's line by plain string equality. A failed fstat gives "closed".
std::string identity(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0) return "closed";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Whether any running process would be taken for `name`; run before each
// test's own copies exist, so that the test can never stop anyone else's.
bool anyone_carries(const std::string& name) {
  for (const auto& process : launcher::list_processes()) {
    if (launcher::process_name_matches(process.name, name)) return true;
  }
  return false;
}

// `args` is taken by value so that the char pointers taken from it stay valid until posix_spawn
// returns. argv[0] is the first element, and the list ends with nullptr. On failure the EXPECT
// records it and 0 is returned.
pid_t spawn(const fs::path& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// How a child of this test ended, if it did within the time.
std::optional<int> end_signal(pid_t pid, std::chrono::milliseconds patience) {
  // Polls every 10 ms with WNOHANG and returns the terminating signal, 0 for a normal exit, or
  // nullopt once the patience is used up. With 0 ms there is exactly one poll. A successful
  // waitpid reaps the child, so a later call for the same pid finds nothing.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// SIGKILL followed by a blocking waitpid, so no zombie of this test's child is left behind.
void stop_own_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The condition is tested before the deadline, so a condition already true returns true even with
// zero patience.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds patience = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The captured text, plus the device:inode identity of the two capture files, which is compared
// with what a started program reports as its stdout and stderr.
struct Captured {
  std::string out, err;
  std::string out_identity, err_identity;
};

class LauncherProgramControl : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in place, hence the writable data(). The working directory and PATH
  // are saved because several tests change both.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvx-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_cwd_ = fs::current_path();
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }

  // The error_code overload keeps remove_all from throwing during teardown.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
    unsetenv("QVX_PROBE_REPORT");
    unsetenv("QVX_PROBE_MARK");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A copy of the probe under `name` in the test's folder.
  fs::path probe_copy(const std::string& name) {
    // copy_file without options fails if the target exists, so each name must be new in the
    // folder; the random parts provide that.
    const fs::path copy = dir_ / name;
    fs::copy_file(PROBE_PATH, copy);
    return copy;
  }

  // Runs `body` with standard output and error going into files of their own.
  Captured capture(const std::function<void()>& body) {
    // Flushing first sends earlier buffered output to the real streams rather than the capture
    // files. The flush after `body` puts its buffered output into the files before fds 1 and 2 are
    // restored. The dup2 copies do not carry O_CLOEXEC, so programs started inside `body` inherit
    // the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    const fs::path out = dir_ / ("out-" + random_part());
    const fs::path err = dir_ / ("err-" + random_part());
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {out_fd, err_fd, saved_out, saved_err}) close(fd);
    // Identities are taken by path after the descriptors are closed; the files still exist until
    // TearDown.
    return {read_file(out), read_file(err), identity(out), identity(err)};
  }

  fs::path dir_;
  fs::path saved_cwd_;
  std::optional<std::string> saved_path_;
};

TEST(LauncherProcessName, FullLowerCaseOfBothComparedWhole) {
  struct Case {
    std::string listed, wanted;
    bool same;
  };
  // Both names are fully lower-cased and compared whole. A capital sigma at the end of a word
  // becomes final sigma, so "ΣΟΦΟΣ" matches "σοφος" but not "σοφοσ". Invalid UTF-8 is compared
  // byte for byte without any case folding, so "A\xff" and "a\xff" differ.
  const Case cases[] = {
      {"APP.EXE", "App.exe", true},
      {"App.exe", "App", false},         // no extension added or removed
      {"app", "/usr/bin/app", false},    // no path considered
      {" app", "app", false},            // no trimming
      {"ÄRGER", "ärger", true},
      {"ΣΟΦΟΣ", "σοφος", true},          // a capital sigma ending the word is final
      {"ΣΟΦΟΣ", "σοφοσ", false},
      {"QVX-ΣΟΦΟΣ-1", "qvx-σοφος-1", true},  // "-" ends the word
      {"ΣΟΦΟΣ.EXE", "σοφοσ.exe", true},  // "." does not: a letter follows it
      {"İ", "i\u0307", true},            // the full mapping, not one letter for one
      {"İ", "i", false},
      {"\xff", "\xff", true},            // not UTF-8: only the very same bytes
      {"\xff", "\xfe", false},
      {"A\xff", "a\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::process_name_matches(c.listed, c.wanted), c.same) << c.listed << " / " << c.wanted;
  }
}

TEST_F(LauncherProgramControl, ProgramSearch) {
  // Layout: "both" lies in own/ and second/, "only-path" only in second/, and "folder-beside" is a
  // folder in own/ but a file in second/. "only-cwd" lies only in the working directory.
  const fs::path own = dir_ / "own", first = dir_ / "first", second = dir_ / "second", cwd = dir_ / "cwd";
  for (const auto& folder : {own, first, second, cwd}) fs::create_directory(folder);
  for (const auto& file : {own / "both", second / "both", second / "only-path", second / "folder-beside",
                           cwd / "only-cwd"}) {
    std::ofstream{file};
  }
  fs::create_directory(own / "folder-beside");
  // The PATH text ":first::second:" has empty entries at the start, middle and end. The "only-cwd"
  // cases show that these do not make the working directory searched. first/ is empty, so lookups
  // fall through to second/.
  const std::string path_variable = ":" + first.string() + "::" + second.string() + ":";
  fs::current_path(cwd);

  struct Case {
    std::string name;
    fs::path own_folder;
    std::string result;  // the path found, or the error text
  };
  const Case cases[] = {
      {"both", own, (own / "both").string()},  // beside the launcher first
      {"only-path", own, (second / "only-path").string()},
      {"folder-beside", own, (second / "folder-beside").string()},  // a folder is no program
      {"only-cwd", own, "program not found"},
      {"only-cwd", {}, "program not found"},  // no own folder is not the working directory
      {"./only-cwd", own, "./only-cwd"},      // a path is used as it is
      {"sub/x", own, "sub/x"},
      {"", own, "program path has no file name"},
      {"sub/", own, "program path has no file name"},
      {std::string("a\0b", 3), own, "nul byte found in provided data"},
      {std::string("a/\0b", 4), own, "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    const auto found = launcher::find_program(c.name, c.own_folder, path_variable);
    EXPECT_EQ(found ? found->string() : found.error(), c.result) << c.name;
  }
  // With an empty PATH only the program's own folder is searched.
  EXPECT_EQ(launcher::find_program("both", own, "").value(), own / "both");
  EXPECT_EQ(launcher::find_program("only-path", own, "").error(), "program not found");

  // TEST_BINARY_DIR is supplied by the build and names the folder this test binary runs from.
  EXPECT_EQ(launcher::own_executable_folder(), fs::path(TEST_BINARY_DIR));
}

TEST_F(LauncherProgramControl, StopsEveryProcessOfTheNameOnly) {
  struct Case {
    std::string file, exename;  // "R" stands for the run's random part
    int copies = 1;
    bool delete_file = false;
    bool stopped = true;
    bool no_path = false;  // PATH unset: nothing to search for, and nothing needed
  };
  // The first four cases are stopped: two copies, mixed case, Greek case, and a file deleted after
  // start. The ".bin" suffix and the "DIR/" path are not stopped, because the name is compared
  // whole. The last case is stopped with PATH unset.
  const Case cases[] = {
      {"qvx-test-R", "qvx-test-R", 2},
      {"Qvx-Test-R", "qVX-tEST-R"},
      {"QVX-ΣΟΦΟΣ-R", "qvx-σοφος-R"},
      {"qvx-test-R", "qvx-test-R", 1, true},  // its file removed meanwhile
      {"qvx-test-R.bin", "qvx-test-R", 1, false, false},
      {"qvx-test-R", "DIR/qvx-test-R", 1, false, false},
      {"qvx-test-R", "qvx-test-R", 2, false, true, true},
  };
  for (const auto& c : cases) {
    const std::string random = random_part();
    // "DIR" becomes the test folder and the last 'R' becomes the random part. rfind targets the
    // final placeholder even when an 'R' appears earlier in the name.
    const auto fill = [&](std::string text) {
      if (auto at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, dir_.string());
      return text.replace(text.rfind('R'), 1, random);
    };
    const std::string file = fill(c.file), exename = fill(c.exename);
    const std::string bystander = "qvx-other-" + random;
    SCOPED_TRACE(file + " / " + exename);
    // Checked before any copy is spawned, so that the name-based kill below can reach only
    // processes this test started.
    ASSERT_FALSE(anyone_carries(file));
    ASSERT_FALSE(anyone_carries(exename));
    ASSERT_FALSE(anyone_carries(bystander));

    const fs::path program = probe_copy(file);
    std::vector<pid_t> copies;
    // argv[0] is the file name, and "wait" makes the probe only pause until killed.
    for (int i = 0; i < c.copies; ++i) copies.push_back(spawn(program, {file, "wait"}));
    const pid_t other = spawn(probe_copy(bystander), {bystander, "wait"});
    // The kill must not run until every copy shows up in the listing under its exact name;
    // otherwise a copy still starting could escape it.
    ASSERT_TRUE(wait_for([&] {
      std::size_t seen = 0;
      for (const auto& process : launcher::list_processes()) seen += process.name == file;
      return seen == copies.size();
    }));
    // The processes keep running after their file is removed; this case checks that they are still
    // found by name.
    if (c.delete_file) fs::remove(program);

    // PATH is unset only around the kill and restored at once, so later cases see the original
    // value.
    if (c.no_path) unsetenv("PATH");
    const Captured lines = capture([&] { launcher::kill_processes_by_name(exename); });
    if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);

    // One scan line carrying the requested name, then one "Found" line per copy carrying the
    // listed name, which differs in case or script from exename in several cases.
    std::string expected = "Scanning processes to kill: " + exename + "\n";
    for (int i = 0; c.stopped && i < c.copies; ++i) expected += "Found process " + file + ". Killing...\n";
    EXPECT_EQ(lines.out, expected);
    EXPECT_EQ(lines.err, "");
    for (pid_t pid : copies) {
      // Survivors get only 200 ms to prove they were left alone. Any copy still running is then
      // killed and reaped here.
      const auto ended = end_signal(pid, c.stopped ? 10s : 200ms);
      if (c.stopped) {
        EXPECT_EQ(ended, SIGKILL);
      } else {
        EXPECT_EQ(ended, std::nullopt);
      }
      if (!ended) stop_own_child(pid);
    }
    // A single poll: the bystander, which has a different name, must still be running.
    EXPECT_EQ(end_signal(other, 0ms), std::nullopt) << "a process of another name was stopped";
    stop_own_child(other);
  }
}

TEST_F(LauncherProgramControl, StopsOldCopiesThenStartsOneUntrackedButReaped) {
  const std::string name = "qvx-test-" + random_part();
  ASSERT_FALSE(anyone_carries(name));
  const fs::path program = probe_copy(name);
  const pid_t old_copies[] = {spawn(program, {name, "wait"}), spawn(program, {name, "wait"})};
  ASSERT_TRUE(wait_for([&] {
    int seen = 0;
    for (const auto& process : launcher::list_processes()) seen += process.name == name;
    return seen == 2;
  }));

  // Found by a bare name on PATH.
  setenv("PATH", (dir_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  const fs::path report = dir_ / "report";
  setenv("QVX_PROBE_REPORT", report.c_str(), 1);
  setenv("QVX_PROBE_MARK", "inherited", 1);

  const Captured lines = capture([&] { launcher::start_configured_program(name); });

  // The two "Found" lines belong to the two old copies, and the start is reported only after they
  // are killed.
  EXPECT_EQ(lines.out, "Scanning processes to kill: " + name + "\nFound process " + name +
                           ". Killing...\nFound process " + name + ". Killing...\nStarting process: " +
                           name + "\nSuccessfully started " + name + "\n");
  EXPECT_EQ(lines.err, "");
  // The old copies are this test's children, so end_signal can both see their SIGKILL and reap
  // them.
  for (pid_t pid : old_copies) EXPECT_EQ(end_signal(pid, 10s), SIGKILL);

  ASSERT_TRUE(wait_for([&] { return fs::exists(report); }));
  std::map<std::string, std::string> started;
  std::istringstream text(read_file(report));
  // Each report line is "key=value". Everything after the first '=' is the value, so values
  // containing '=' stay whole.
  for (std::string line; std::getline(text, line);) {
    const auto equals = line.find('=');
    started[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // Started by its bare name with no extra arguments.
  EXPECT_EQ(started["argc"], "1");
  EXPECT_EQ(started["argv0"], name);
  // The started program shares the working directory and stdin of this process. Its stdout and
  // stderr are the capture files active during the call.
  EXPECT_EQ(started["cwd"], saved_cwd_.string());
  EXPECT_EQ(started["mark"], "inherited");
  EXPECT_EQ(started["stdin"], identity(0));
  EXPECT_EQ(started["stdout"], lines.out_identity);
  EXPECT_EQ(started["stderr"], lines.err_identity);

  const pid_t fresh = std::stoi(started["pid"]);
  std::vector<pid_t> running;
  for (const auto& process : launcher::list_processes()) {
    if (process.name == name) running.push_back(process.pid);
  }
  // After the old copies are stopped, exactly one process carries the name: the fresh one.
  EXPECT_EQ(running, std::vector<pid_t>{fresh});

  // Not waited for by the caller, yet no zombie stays once it ends.
  kill(fresh, SIGKILL);
  // The test never waits for this pid, so /proc/<pid> disappears only if other code in this
  // process reaps it.
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(fresh)); }))
      << "the started program was not reaped";
}

TEST_F(LauncherProgramControl, StartFailuresGiveTheirText) {
  const std::string random = random_part();
  const fs::path plain = dir_ / ("qvx-plain-" + random);
  // A script with mode 0600 and no execute bit, so starting it fails with EACCES.
  std::ofstream{plain} << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // This copy lies in the working directory but not on PATH, so the bare-name case below must not
  // find it.
  fs::copy_file(PROBE_PATH, dir_ / ("qvx-cwd-" + random));
  const fs::path own_link = dir_ / ("qvx-self-" + random);
  // A symlink to this test binary, to show that the own-program refusal also applies through a
  // link.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), own_link);
  fs::current_path(dir_);

  // A folder given as the program path fails with EACCES, as execve reports for directories. The
  // two kOwnProgramText cases refuse to start this test's own binary, by its real path and through
  // the link.
  const std::pair<std::string, std::string> cases[] = {
      {"qvx-missing-" + random, "program not found"},
      {"qvx-cwd-" + random, "program not found"},  // the working directory is not searched
      {plain.string(), "Permission denied (os error 13)"},
      {(dir_ / ("qvx-none-" + random)).string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Permission denied (os error 13)"},
      {"", "program path has no file name"},
      {"qvx-" + random + "/", "program path has no file name"},
      {"qvx-" + random + std::string(1, '\0') + "x", "nul byte found in provided data"},
      // By a path (a bare name would be this test's own, which its siblings carry too).
      {fs::read_symlink("/proc/self/exe").string(), std::string(launcher::kOwnProgramText)},
      {own_link.string(), std::string(launcher::kOwnProgramText)},
  };
  for (const auto& [exename, text] : cases) {
    SCOPED_TRACE(exename);
    ASSERT_FALSE(anyone_carries(exename));
    const Captured lines = capture([&] { launcher::start_configured_program(exename); });
    // No "Found" lines appear because no process carries the name. The failure is written to
    // stderr only.
    EXPECT_EQ(lines.out, "Scanning processes to kill: " + exename + "\nStarting process: " + exename + "\n");
    EXPECT_EQ(lines.err, "Failed to start " + exename + ": " + text + "\n");
  }

  // By a path, the same program is taken from the working directory.
  const fs::path report = dir_ / "report";
  setenv("QVX_PROBE_REPORT", report.c_str(), 1);
  // A "./" path is taken relative to the working directory, which is now the test folder.
  const auto started = launcher::start_program("./qvx-cwd-" + random);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(wait_for([&] { return fs::exists(report); }));
  kill(*started, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(*started)); }));
}

}  // namespace
