// The log facility and the logging plugin's set-up. The facility is process-wide and
// set up once, so every test that sets it up does so in a forked child; the child only
// acts, the parent checks what reached its files.
#include "log/log_detail.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using shell::log::Level;
namespace detail = shell::log::detail;

namespace {

// The expected file is built from these two values: <data home>/<identifier>/logs/<product>.log.
constexpr std::string_view identifier = "com.quvex.firmwareupdater";
constexpr std::string_view product = "Quvex Firmware Updater";

// A file that cannot be opened reads as "". For example, `result` reads as empty when a child dies
// before writing it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are created first, so a log file can be planted before the folder exists.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Replaces every "[YYYY-MM-DD][HH:MM:SS]" by "<T>" and checks it lies in [from, to] as UTC.
std::string without_stamps(const std::string& text, std::time_t from, std::time_t to) {
  // A digit check also fails when it runs past the end of the text, so a stamp cut off at the end
  // is not matched.
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  // A stamp is exactly 22 characters. Its fields are: year at offset 1 (4 digits), month at 6, day
  // at 9, "][" at 11, hour at 13, minute at 16, second at 19, and the closing ']' at 21.
  auto stamp_at = [&](std::size_t i) {
    return i + 22 <= text.size() && text.compare(i, 1, "[") == 0 && digits(i + 1, 4) && text[i + 5] == '-' &&
           digits(i + 6, 2) && text[i + 8] == '-' && digits(i + 9, 2) && text.compare(i + 11, 2, "][") == 0 &&
           digits(i + 13, 2) && text[i + 15] == ':' && digits(i + 16, 2) && text[i + 18] == ':' &&
           digits(i + 19, 2) && text[i + 21] == ']';
  };
  std::string out;
  // Text that is not a stamp is copied one character at a time. A matched stamp is replaced whole,
  // and the scan skips all 22 characters.
  for (std::size_t i = 0; i < text.size();) {
    if (!stamp_at(i)) {
      out += text[i++];
      continue;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(text.substr(i + 1, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(i + 6, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(i + 9, 2));
    tm.tm_hour = std::stoi(text.substr(i + 13, 2));
    tm.tm_min = std::stoi(text.substr(i + 16, 2));
    tm.tm_sec = std::stoi(text.substr(i + 19, 2));
    // timegm reads the fields as UTC. A stamp written in another zone would therefore land hours
    // away from the run's [from, to] window, which is measured with time() in whole seconds.
    const std::time_t at = timegm(&tm);
    // A stamp out of range is reported, but it is still replaced, so the text comparisons that
    // follow still run.
    EXPECT_TRUE(at >= from && at <= to) << "stamp " << text.substr(i, 22) << " outside the run";
    out += "<T>";
    i += 22;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Child {
  int status = 0;
  std::string out, err, result;
  std::time_t started = 0, ended = 0;
  // A child counts as successful only if it exited normally with status 0. A child killed by a
  // signal does not.
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // GLib ends on a fatal message with a breakpoint trap.
  bool trapped() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP; }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the string's own buffer, so tmpl then holds the created
    // folder's name.
    std::string tmpl = (fs::temp_directory_path() / "shell-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path data_home() const { return root / "data"; }
  fs::path log_file() const {
    return data_home() / identifier / "logs" / (std::string(product) + ".log");
  }
  // The log file is read only after the child has ended, and its stamps are checked against the
  // child's run.
  std::string log_text(const Child& c) const { return without_stamps(read_file(log_file()), c.started, c.ended); }
  std::string out_text(const Child& c) const { return without_stamps(c.out, c.started, c.ended); }

  // Runs `body` in a fresh child with its own data folder and standard output and
  // error in files; what `body` returns comes back as `result`.
  Child run(const std::function<std::string()>& body) {
    // Files from an earlier run are removed, so a child that dies before writing leaves them
    // absent, and they read as empty.
    const fs::path out = root / "stdout", err = root / "stderr", result = root / "result";
    for (const auto& p : {out, err, result}) fs::remove(p);
    Child c;
    c.started = std::time(nullptr);
    // Flushing before fork keeps the parent's buffered output from being written a second time by
    // the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit no_core{0, 0};
      // Some children end on SIGTRAP, and this keeps those deaths from leaving core files.
      setrlimit(RLIMIT_CORE, &no_core);
      // Pointing the data home into `root` makes the log land under data_home(), apart from the
      // user's own data.
      setenv("XDG_DATA_HOME", data_home().c_str(), 1);
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDOUT_FILENO);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDERR_FILENO);
      const std::string text = body();
      std::ofstream(result, std::ios::binary) << text;
      // _exit runs no atexit handlers or static destructors, so the child does not run the test
      // framework's shutdown. Unflushed stdio buffers are also left unwritten.
      _exit(0);
    }
    waitpid(pid, &c.status, 0);
    c.ended = std::time(nullptr);
    c.out = read_file(out);
    c.err = read_file(err);
    c.result = read_file(result);
    return c;
  }

  // Set-up's outcome becomes "ok" or the error text, which a child can return as its result.
  static std::string set_up() {
    auto r = detail::set_up(identifier, product);
    return r ? "ok" : r.error();
  }

  fs::path root;
};

// ---------------------------------------------------------------------------
// Line format

TEST(LogLine, FormatIsUtcWithUnpaddedLevelAndMessageUnchanged) {
  // The local zone must not matter: nine hours ahead of UTC.
  const char* old_tz = std::getenv("TZ");
  // TZ is process-wide and other tests run in this process, so its old value, or its absence, is
  // restored at the end.
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "JST-9", 1);
  tzset();

  struct Case {
    Level level;
    std::string_view target, message;
    std::time_t when;
    std::string_view line;
  };
  const Case cases[] = {
      {Level::Warn, "TARGET", "MESSAGE", 1764320645, "[2025-11-28][09:04:05][TARGET][WARN] MESSAGE"},
      // Already the 29th in Tokyo.
      {Level::Info, "t", "m", 1764343800, "[2025-11-28][15:30:00][t][INFO] m"},
      {Level::Error, "t", "m", 1767225599, "[2025-12-31][23:59:59][t][ERROR] m"},
      {Level::Debug, "webkit", "", 1000000000, "[2001-09-09][01:46:40][webkit][DEBUG] "},
      {Level::Trace, "a::b", "x", 1000000000, "[2001-09-09][01:46:40][a::b][TRACE] x"},
      {Level::Warn, "net", "two\nlines\n  [indented]", 1000000000,
       "[2001-09-09][01:46:40][net][WARN] two\nlines\n  [indented]"},
  };
  // Each line has the shape "[date][time][target][LEVEL] message". The level name is not padded,
  // and the message is copied as is, newlines and brackets included, with no line end added.
  for (const auto& c : cases) EXPECT_EQ(detail::format_line(c.level, c.target, c.message, c.when), c.line);

  if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(LogLine, DebugRenderingStaysOnOneLine) {
  EXPECT_EQ(detail::debug_rendering(Level::Warn, "a\"b", "x\\y\nz\t\x01"),
            R"(Record { level: Warn, target: "a\"b", message: "x\\y\nz\t\u{1}" })");
}

// ---------------------------------------------------------------------------
// Where the file lives

TEST(LogFolder, DataHomeOrHomeLocalShare) {
  struct Saved {
    std::optional<std::string> xdg, home;
  } saved;
  if (const char* v = std::getenv("XDG_DATA_HOME")) saved.xdg = v;
  if (const char* v = std::getenv("HOME")) saved.home = v;

  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> folder;  // none: an error
  };
  // An absolute XDG_DATA_HOME is used as it is. A relative or empty one is ignored in favour of
  // HOME/.local/share. When HOME is also unset or empty, there is no folder and the call fails.
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/com.quvex.firmwareupdater/logs"},
      {"relative/data", "/h", "/h/.local/share/com.quvex.firmwareupdater/logs"},
      {"", "/h", "/h/.local/share/com.quvex.firmwareupdater/logs"},
      {std::nullopt, "/h", "/h/.local/share/com.quvex.firmwareupdater/logs"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1); else unsetenv(name);
  };
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto folder = detail::log_folder(identifier);
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->string(), *c.folder);
    } else {
      ASSERT_FALSE(folder);
      // The error must mention "local data folder".
      EXPECT_NE(folder.error().find("local data folder"), std::string::npos) << folder.error();
    }
  }
  set("XDG_DATA_HOME", saved.xdg);
  set("HOME", saved.home);
}

// ---------------------------------------------------------------------------
// Set-up and the two outputs

TEST_F(LogTest, FirstStartCreatesFoldersAndWritesEveryLevelToBothOutputs) {
  // The child runs in a zone nine hours off UTC, so the check in without_stamps passes only if the
  // stamps are written in UTC.
  const Child c = run([] {
    setenv("TZ", "JST-9", 1);
    tzset();
    const std::string r = set_up();
    shell::log::record(Level::Error, "shell", "e");
    shell::log::record(Level::Warn, "shell", "w");
    shell::log::record(Level::Info, "shell::assets", "i");
    // The message's own trailing newline is kept, and the line's newline is added after it, so
    // this record ends in an empty line.
    shell::log::record(Level::Debug, "shell", "first\nsecond\n");
    shell::log::record(Level::Trace, "shell", "t");
    return r;
  });
  ASSERT_TRUE(c.exited_ok());
  EXPECT_EQ(c.result, "ok");
  EXPECT_TRUE(fs::is_directory(data_home() / identifier / "logs"));

  const std::string expected =
      "<T>[shell][ERROR] e\n"
      "<T>[shell][WARN] w\n"
      "<T>[shell::assets][INFO] i\n"
      "<T>[shell][DEBUG] first\nsecond\n\n"
      "<T>[shell][TRACE] t\n";
  EXPECT_EQ(log_text(c), expected);
  // Standard output must match the file byte for byte.
  EXPECT_EQ(c.out, read_file(log_file()));  // the same text, timestamps included
  EXPECT_EQ(c.err, "");
}

TEST_F(LogTest, SizeRuleAppliesOnceAtStart) {
  struct Case {
    std::size_t existing;
    int records;  // of 500 message bytes each
    bool kept;
  };
  // A file of up to 40000 bytes is kept and appended to, and one byte more is emptied at set-up.
  // In the third case, each line is 22 + 3 + 7 + 500 + 1 = 533 bytes. So 39000 + 100 × 533 = 92300
  // bytes, well past the limit, yet nothing is cut while running.
  const Case cases[] = {
      {40000, 1, true},
      {40001, 1, false},
      {39000, 100, true},  // grows past the limit while running: left alone
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.existing);
    const std::string before(k.existing, 'x');
    write_file(log_file(), before);
    const Child c = run([&] {
      const std::string r = set_up();
      for (int i = 0; i < k.records; ++i) shell::log::record(Level::Info, "t", std::string(500, 'm'));
      return r;
    });
    ASSERT_TRUE(c.exited_ok());
    EXPECT_EQ(c.result, "ok");

    std::string lines;
    for (int i = 0; i < k.records; ++i) lines += "<T>[t][INFO] " + std::string(500, 'm') + "\n";
    // The expected text is the old content, kept or emptied, followed by every new record.
    EXPECT_EQ(log_text(c), (k.kept ? before : "") + lines);
  }
}

// A record made before set-up reaches neither output. print_line reaches standard output only,
// interleaved with records in call order.
TEST_F(LogTest, RecordsBeforeSetUpAreDroppedAndProgressLinesStayOffTheFile) {
  const Child c = run([] {
    shell::log::record(Level::Error, "early", "dropped");
    shell::log::print_line("Downloading firmware...");
    const std::string r = set_up();
    shell::log::record(Level::Info, "t", "kept");
    shell::log::print_line("Saved to /tmp/firmware.bin");
    return r;
  });
  ASSERT_TRUE(c.exited_ok());
  EXPECT_EQ(c.result, "ok");
  EXPECT_EQ(out_text(c), "Downloading firmware...\n<T>[t][INFO] kept\nSaved to /tmp/firmware.bin\n");
  EXPECT_EQ(log_text(c), "<T>[t][INFO] kept\n");
}

// The second call returns an error, while the first set-up keeps working. The record appears
// exactly once in the file.
TEST_F(LogTest, SecondSetUpIsRefusedAndTheFirstStaysInPlace) {
  const Child c = run([] {
    set_up();
    const std::string second = set_up();
    shell::log::record(Level::Info, "t", "once");
    return second;
  });
  ASSERT_TRUE(c.exited_ok());
  EXPECT_NE(c.result, "ok");
  EXPECT_EQ(log_text(c), "<T>[t][INFO] once\n");
}

TEST_F(LogTest, ConcurrentRecordsAndProgressLinesNeverMix) {
  // The file should end with 8 × 400 = 3200 records, and standard output should hold those plus 2
  // × 400 = 800 progress lines.
  constexpr int writers = 8, printers = 2, per_thread = 400;
  // Each message is 300 copies of a letter chosen by the thread, plus the index. This makes a torn
  // or mixed line easy to detect and to trace to its thread.
  auto message = [](int k, int i) { return std::string(300, static_cast<char>('a' + k)) + " " + std::to_string(i); };

  const Child c = run([&] {
    const std::string r = set_up();
    // All ten threads wait here and start writing together.
    std::barrier start(writers + printers);
    std::vector<std::thread> threads;
    for (int k = 0; k < writers; ++k)
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        const std::string target = "worker" + std::to_string(k);
        for (int i = 0; i < per_thread; ++i) shell::log::record(Level::Info, target, message(k, i));
      });
    for (int k = 0; k < printers; ++k)
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        for (int i = 0; i < per_thread; ++i)
          shell::log::print_line("progress " + std::to_string(k) + " " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    return r;
  });
  ASSERT_TRUE(c.exited_ok());
  ASSERT_EQ(c.result, "ok");

  // Every file line is one whole record; one thread's records keep their order.
  const auto file_lines = lines_of(log_text(c));
  ASSERT_EQ(file_lines.size(), std::size_t{writers * per_thread});
  std::map<int, int> next;
  for (const auto& line : file_lines) {
    const std::string head = "<T>[worker";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    // A single digit is enough to identify the thread because there are only 8 writers.
    const int k = line[head.size()] - '0';
    // next[k] starts at 0 on first use. Each line must be the next message of its thread, so a
    // line out of order fails here.
    ASSERT_EQ(line, "<T>[worker" + std::to_string(k) + "][INFO] " + message(k, next[k]));
    ++next[k];
  }

  // Standard output holds the same records and every progress line, each whole.
  int records = 0, progress = 0;
  for (const auto& line : lines_of(out_text(c))) {
    if (line.starts_with("progress ")) {
      ++progress;
      // A '[' inside a progress line would mean a record was spliced into it.
      ASSERT_EQ(line.find('['), std::string::npos) << line;
    } else {
      ++records;
      // "<T>[worker" is 10 characters, so index 10 holds the thread digit.
      const int k = line[10] - '0';
      ASSERT_EQ(line.substr(0, 10), "<T>[worker") << line;
      ASSERT_TRUE(line.starts_with("<T>[worker" + std::to_string(k) + "][INFO] " + std::string(300, char('a' + k))))
          << line;
    }
  }
  EXPECT_EQ(records, writers * per_thread);
  EXPECT_EQ(progress, printers * per_thread);
}

TEST_F(LogTest, SetUpFailureNamesTheUnderlyingError) {
  struct Case {
    std::string_view name;
    std::function<void()> prepare;
    std::string_view error;
  };
  // Each case plants an obstacle so that opening the log file fails. The expected error text pairs
  // the system message with its errno number.
  const Case cases[] = {
      {"directory at the file's path", [&] { fs::create_directories(log_file()); }, "Is a directory (os error 21)"},
      {"file where the identifier folder belongs", [&] { write_file(data_home() / identifier, ""); },
       "Not a directory (os error 20)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_home());
    k.prepare();
    const Child c = run([] {
      const std::string r = set_up();
      shell::log::record(Level::Error, "t", "nowhere");
      return r;
    });
    ASSERT_TRUE(c.exited_ok());
    EXPECT_EQ(c.result, k.error);
    // After a failed set-up, even an error record writes nothing to standard output.
    EXPECT_EQ(c.out, "");  // the threshold stayed off
  }
}

TEST_F(LogTest, PluginTakesIdentifierAndProductFromTheConfiguration) {
  struct Case {
    std::string_view name;
    bool blocked;  // a folder at the file's path
    std::string_view result;
  };
  const Case cases[] = {
      {"set up", false, "built"},
      {"set-up failure fails the build", true, "plugin log: Is a directory (os error 21)"},
  };
  // The plugin derives this path from the configuration's identifier and product name, not from
  // the constants above.
  const fs::path file = data_home() / "org.example.tool" / "logs" / "Example Tool.log";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_home());
    if (k.blocked) fs::create_directories(file);
    const Child c = run([] {
      shell::Builder b = shell::default_builder();
      shell::register_plugin(b, shell::log::plugin());
      shell::Context ctx;
      ctx.config.identifier = "org.example.tool";
      ctx.config.product_name = "Example Tool";
      auto app = shell::build(std::move(b), std::move(ctx));
      shell::log::record(Level::Info, "t", "after build");
      // On failure, the build error carries the plugin's name in front of the set-up error.
      return app ? std::string("built") : app.error();
    });
    ASSERT_TRUE(c.exited_ok());
    EXPECT_EQ(c.result, k.result);
    if (!k.blocked) {
      EXPECT_EQ(without_stamps(read_file(file), c.started, c.ended), "<T>[t][INFO] after build\n");
    }
  }
}

// ---------------------------------------------------------------------------
// A failing output

TEST_F(LogTest, WriteFailureGivesNoticeAndTheOtherOutputStillGetsTheLine) {
  // This is the part of each failure notice that follows the attempted line: the record in its
  // debug rendering, then the system error.
  const std::string notice_tail =
      "\n\trecord: Record { level: Warn, target: \"net\", message: \"two\\nlines\" }\n\tlogging error: ";
  struct Case {
    std::string_view name;
    std::function<void()> before;  // in the child, before set-up
    bool file_gets_line, stdout_gets_line;
    std::string_view error;  // empty: no notice
  };
  const Case cases[] = {
      {"file on a full device",
       [&] {
         // The log file is a symlink to /dev/full, so every write to it fails with ENOSPC.
         fs::create_directories(log_file().parent_path());
         fs::create_symlink("/dev/full", log_file());
       },
       false, true, "No space left on device (os error 28)"},
      {"stdout on a full device", [] { dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO); }, true, false,
       "No space left on device (os error 28)"},
      {"stdout a pipe nobody reads",
       [] {
         int p[2];
         // With the read end closed, every write to standard output fails with EPIPE. The child
         // must still exit with 0, not die of SIGPIPE.
         if (pipe(p) != 0) _exit(3);
         close(p[0]);
         dup2(p[1], STDOUT_FILENO);
         close(p[1]);
         std::fputs("left in stdio's buffer", stdout);
       },
       true, false, "Broken pipe (os error 32)"},
      // A windowed start: nothing to write to and nothing to report.
      {"no stdout at all", [] { close(STDOUT_FILENO); }, true, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_home());
    const Child c = run([&] {
      k.before();
      const std::string r = set_up();
      shell::log::record(Level::Warn, "net", "two\nlines");
      shell::log::record(Level::Info, "net", "goes on");
      return r;
    });
    ASSERT_TRUE(c.exited_ok()) << "status " << c.status;  // no SIGPIPE either
    EXPECT_EQ(c.result, "ok");

    const std::string lines = "<T>[net][WARN] two\nlines\n<T>[net][INFO] goes on\n";
    if (k.file_gets_line) {
      EXPECT_EQ(log_text(c), lines);  // once, even with stdout closed
    }
    EXPECT_EQ(out_text(c), k.stdout_gets_line ? lines : "");
    if (k.error.empty()) {
      EXPECT_EQ(c.err, "");
    } else {
      // Each failing record produces its own notice on standard error, in the order the records
      // were made.
      EXPECT_EQ(without_stamps(c.err, c.started, c.ended),
                "Error performing logging.\n\tattempted to log: <T>[net][WARN] two\nlines" + notice_tail +
                    std::string(k.error) +
                    "\nError performing logging.\n\tattempted to log: <T>[net][INFO] goes on"
                    "\n\trecord: Record { level: Info, target: \"net\", message: \"goes on\" }\n\tlogging error: " +
                    std::string(k.error) + "\n");
    }
  }
}

// ---------------------------------------------------------------------------
// GLib, GTK and WebKitGTK messages

TEST_F(LogTest, GlibMessagesBecomeRecordsWithTheirDomainAsTarget) {
  struct Case {
    std::string_view name;
    const char* messages_debug;  // G_MESSAGES_DEBUG
    std::string_view hidden_lines;
  };
  // GLib's default filter drops info and debug messages unless G_MESSAGES_DEBUG names their
  // domain. The hidden lines appear only in the second case.
  const Case cases[] = {
      {"GLib's filter hides info and debug", nullptr, ""},
      {"unless G_MESSAGES_DEBUG names the domain", "Gtk", "<T>[Gtk][INFO] info\n<T>[Gtk][DEBUG] debug\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_home());
    const Child c = run([&] {
      if (k.messages_debug) setenv("G_MESSAGES_DEBUG", k.messages_debug, 1); else unsetenv("G_MESSAGES_DEBUG");
      const std::string r = set_up();
      g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk %s", "warning");
      // GLib's CRITICAL level is logged as ERROR, MESSAGE as INFO, and WARNING as WARN.
      g_log_structured("GLib-GIO", G_LOG_LEVEL_CRITICAL, "MESSAGE", "%s", "gio critical");
      g_log("WebKit", G_LOG_LEVEL_MESSAGE, "webkit message");
      g_log("Gtk", G_LOG_LEVEL_INFO, "info");
      g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "debug");
      // A message with no domain is logged with the target shell-log-tests.
      g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
      return r;
    });
    ASSERT_TRUE(c.exited_ok());
    EXPECT_EQ(c.result, "ok");
    EXPECT_EQ(log_text(c), "<T>[Gtk][WARN] gtk warning\n"
                           "<T>[GLib-GIO][ERROR] gio critical\n"
                           "<T>[WebKit][INFO] webkit message\n" +
                               std::string(k.hidden_lines) + "<T>[shell-log-tests][WARN] no domain\n");
    EXPECT_EQ(c.err, "");  // GLib's own writer is out of the way
  }
}

TEST_F(LogTest, FatalGlibMessagesAreLoggedThenEndTheProcess) {
  // What G_DEBUG=fatal-warnings sets; GLib reads G_DEBUG only when it loads.
  auto fatal_warnings = [] {
    // After this call, warnings and criticals are fatal, just as error messages always are.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
  };
  struct Case {
    std::string_view name;
    std::function<void()> before, emit;
    std::string_view line;
  };
  const Case cases[] = {
      {"g_log error", [] {}, [] { g_log("GLib", G_LOG_LEVEL_ERROR, "fatal error"); },
       "<T>[GLib][ERROR] fatal error\n"},
      {"structured error", [] {}, [] { g_log_structured("Gtk", G_LOG_LEVEL_ERROR, "MESSAGE", "structured error"); },
       "<T>[Gtk][ERROR] structured error\n"},
      {"fatal-warnings, g_log", fatal_warnings, [] { g_log("Gtk", G_LOG_LEVEL_WARNING, "fatal warning"); },
       "<T>[Gtk][WARN] fatal warning\n"},
      {"fatal-warnings, structured", fatal_warnings,
       [] { g_log_structured("Gtk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "fatal critical"); },
       "<T>[Gtk][ERROR] fatal critical\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data_home());
    const Child c = run([&] {
      k.before();
      set_up();
      k.emit();
      // This return is never reached: the fatal message traps before `result` is written, so the
      // result reads as empty.
      return std::string("survived");
    });
    EXPECT_TRUE(c.trapped()) << "status " << c.status;
    EXPECT_EQ(c.result, "");
    // The fatal message must already be in the file before the process ends.
    EXPECT_EQ(log_text(c), k.line);
  }
}

}  // namespace
