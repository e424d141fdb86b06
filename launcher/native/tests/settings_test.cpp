// The settings reader, the debug text and the file read.
#include "testdata.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using launcher::AppSettings;

namespace {

// The three required members in object form; `record` below gives the AppSettings they must
// produce.
const std::string kFields = R"("url":"u","exename":"e","update_url":"f")";

AppSettings record(std::optional<bool> tray) { return AppSettings{"u", "e", "f", tray}; }

// `want` holds the record the text must give, or nothing when parse_app_settings must reject it.
struct Case {
  const char* name;
  std::string text;
  std::optional<AppSettings> want;  // none: rejected
};

// Makes GoogleTest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseCase : public testing::TestWithParam<Case> {};

TEST_P(ParseCase, ReadsOrRejects) {
  const Case& c = GetParam();
  auto got = launcher::parse_app_settings(c.text);
  if (!c.want) {
    // The streamed message is evaluated only when the expectation fails, that is when `got` holds
    // a value, so *got is valid there.
    EXPECT_FALSE(got) << "accepted: " << launcher::debug_text(*got);
    return;
  }
  ASSERT_TRUE(got) << got.error().reason << " at " << got.error().line << ":" << got.error().column;
  // Comparing the debug texts checks all four fields at once and shows both records on a mismatch.
  EXPECT_EQ(launcher::debug_text(*got), launcher::debug_text(*c.want));
}

// The tray flag accepts only true, false, null or absence, with null the same as absent. A known
// key given twice is rejected even with the same value, while unknown keys may repeat. Keys match
// case-sensitively after escape decoding. Skipped values are still parsed in full, so a malformed
// one rejects the whole text. The array form needs exactly four elements in order. Only space,
// tab, CR and LF count as whitespace, and exactly one value may appear. Escapes are decoded to
// UTF-8, and lone surrogates, raw control characters and invalid UTF-8 are rejected.
const std::vector<Case> kCases = {
    // Object form and the tray flag.
    {"tray_missing", "{" + kFields + "}", record(std::nullopt)},
    {"tray_null", "{" + kFields + R"(,"create_system_tray":null})", record(std::nullopt)},
    {"tray_true", "{" + kFields + R"(,"create_system_tray":true})", record(true)},
    {"tray_false_first", R"({"create_system_tray":false,)" + kFields + "}", record(false)},
    {"tray_zero", "{" + kFields + R"(,"create_system_tray":0})", std::nullopt},
    {"tray_one", "{" + kFields + R"(,"create_system_tray":1})", std::nullopt},
    {"tray_string", "{" + kFields + R"(,"create_system_tray":"false"})", std::nullopt},
    {"tray_array", "{" + kFields + R"(,"create_system_tray":[]})", std::nullopt},
    {"url_null", R"({"url":null,"exename":"e","update_url":"f"})", std::nullopt},
    {"url_number", R"({"url":1,"exename":"e","update_url":"f"})", std::nullopt},
    {"empty_texts", R"({"url":"","exename":"","update_url":""})", AppSettings{"", "", "", std::nullopt}},
    {"members_any_order_with_whitespace", " \t\r\n{ \"update_url\" :\"f\" ,\n\"exename\":\"e\",\"url\":\"u\"}\n\r\t ",
     record(std::nullopt)},
    // Duplicates, case and escaped keys.
    {"url_twice_same_value", "{" + kFields + R"(,"url":"u"})", std::nullopt},
    {"tray_null_then_false", "{" + kFields + R"(,"create_system_tray":null,"create_system_tray":false})",
     std::nullopt},
    {"unknown_key_twice", R"({"x":1,"x":[2],)" + kFields + "}", record(std::nullopt)},
    {"capitalised_tray_is_skipped", "{" + kFields + R"(,"Create_System_Tray":false})", record(std::nullopt)},
    {"capitalised_url_is_missing", R"({"URL":"u","exename":"e","update_url":"f"})", std::nullopt},
    {"escaped_key_is_the_field", R"({"\u0075rl":"u","exename":"e","update_url":"f"})", record(std::nullopt)},
    {"escaped_key_duplicates", "{" + kFields + R"(,"\u0075\u0072\u006c":"v"})", std::nullopt},
    {"missing_exename", R"({"url":"u","update_url":"f"})", std::nullopt},
    {"missing_update_url", R"({"url":"u","exename":"e"})", std::nullopt},
    // Skipped values of any shape.
    {"skipped_nested", R"({"a":{"b":[1,{"c":[[],{}]},"\u00e9",-0.5e-3,true,null]},)" + kFields + "}",
     record(std::nullopt)},
    {"skipped_malformed", R"({"a":[1,],)" + kFields + "}", std::nullopt},
    {"skipped_unclosed", R"({"a":[{"b":1}, )" + kFields + "}", std::nullopt},
    {"skipped_bad_number", R"({"a":01,)" + kFields + "}", std::nullopt},
    {"skipped_lone_surrogate", R"({"a":"\udc00",)" + kFields + "}", std::nullopt},
    // Array form.
    {"array_four", R"(["u","e","f",false])", record(false)},
    {"array_flag_null", R"([ "u" , "e" , "f" , null ])", record(std::nullopt)},
    {"array_three", R"(["u","e","f"])", std::nullopt},
    {"array_five", R"(["u","e","f",true,1])", std::nullopt},
    {"array_trailing_comma", R"(["u","e","f",true,])", std::nullopt},
    {"array_empty", "[]", std::nullopt},
    {"array_flag_first", R"([true,"u","e","f"])", std::nullopt},
    // Syntax around the record.
    {"trailing_comma_in_object", "{" + kFields + ",}", std::nullopt},
    {"missing_colon", R"({"url" "u","exename":"e","update_url":"f"})", std::nullopt},
    {"missing_comma", R"({"url":"u" "exename":"e","update_url":"f"})", std::nullopt},
    {"key_not_a_string", R"({url:"u","exename":"e","update_url":"f"})", std::nullopt},
    {"unterminated_object", "{" + kFields, std::nullopt},
    {"line_comment", "{" + kFields + "// note\n}", std::nullopt},
    {"block_comment", "/* x */{" + kFields + "}", std::nullopt},
    {"byte_order_mark", "\xEF\xBB\xBF{" + kFields + "}", std::nullopt},
    {"no_break_space", "{" + kFields + "}\xC2\xA0", std::nullopt},
    {"form_feed", "\f{" + kFields + "}", std::nullopt},
    {"second_value", "{" + kFields + "}{}", std::nullopt},
    {"comma_after_end", "{" + kFields + "},", std::nullopt},
    {"empty_text", "", std::nullopt},
    {"whitespace_only", " \n\t\r", std::nullopt},
    {"top_level_null", "null", std::nullopt},
    {"top_level_string", R"("u")", std::nullopt},
    {"top_level_number", "1", std::nullopt},
    // Strings.
    {"escapes_decoded", R"({"url":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","exename":"e","update_url":"f"})",
     AppSettings{"\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", "e", "f", std::nullopt}},
    {"escaped_nul", R"({"url":"a\u0000b","exename":"e","update_url":"f"})",
     AppSettings{std::string("a\0b", 3), "e", "f", std::nullopt}},
    {"raw_tab_in_string", "{\"url\":\"a\tb\",\"exename\":\"e\",\"update_url\":\"f\"}", std::nullopt},
    {"raw_nul_in_string", std::string("{\"url\":\"a") + '\0' + "b\",\"exename\":\"e\",\"update_url\":\"f\"}",
     std::nullopt},
    {"unknown_escape", R"({"url":"\x41","exename":"e","update_url":"f"})", std::nullopt},
    {"short_hex_escape", R"({"url":"\u00e","exename":"e","update_url":"f"})", std::nullopt},
    {"lone_high_surrogate", R"({"url":"\ud83d","exename":"e","update_url":"f"})", std::nullopt},
    {"high_surrogate_then_letter", R"({"url":"\ud83dA","exename":"e","update_url":"f"})", std::nullopt},
    {"two_high_surrogates", R"({"url":"\ud83d\ud83d","exename":"e","update_url":"f"})", std::nullopt},
    {"lone_low_surrogate", R"({"url":"\ude00","exename":"e","update_url":"f"})", std::nullopt},
    {"invalid_utf8_in_string", "{\"url\":\"\xC3\",\"exename\":\"e\",\"update_url\":\"f\"}", std::nullopt},
    {"utf8_surrogate_bytes", "{\"url\":\"\xED\xA0\x80\",\"exename\":\"e\",\"update_url\":\"f\"}", std::nullopt},
};

// The case name becomes the test name, so each name must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, ParseCase, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A million opening and a million closing brackets as an unknown key's value. The test passes only
// if the skipper handles that depth without running out of stack.
TEST(SettingsReader, SkipsAMillionNestedArraysWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  std::string text = "{\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "," + kFields + "}";
  auto got = launcher::parse_app_settings(text);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(got->url, "u");
  // Deep and unclosed, or deep objects: an error, not a crash.
  EXPECT_FALSE(launcher::parse_app_settings("{\"deep\":" + std::string(depth, '[')));
  std::string objects;
  // Builds a million nested objects "{"a":…{"a":0}…}" whose innermost value is 0.
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "0" + std::string(depth, '}');
  EXPECT_TRUE(launcher::parse_app_settings("{\"deep\":" + objects + "," + kFields + "}"));
}

TEST(SettingsReader, ReportsWhereItStopped) {
  auto got = launcher::parse_app_settings("{\n  \"url\": \"u\",\n  \"url\": \"v\"}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line, 3u);
  EXPECT_NE(got.error().reason.find("url"), std::string::npos);
}

// Every y_ file of the JSON test suite, placed as an unknown key's value, loads; every
// n_ file so placed is rejected. The i_ files' outcomes are printed.
TEST(SettingsReader, JsonTestSuiteAsSkippedValues) {
  const fs::path dir = quvex_testdata::path("json/test_parsing");
  QUVEX_REQUIRE_TESTDATA(dir, "the JSON parsing test suite (JSONTestSuite)");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // Sorted so that the i_ outcomes print in a stable order from run to run.
  std::sort(files.begin(), files.end());
  int checked = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string name = path.filename().string();
    // Each file's content becomes the value of the unknown key "x", so the whole suite goes
    // through the value skipper rather than the field reader.
    const bool accepted = launcher::parse_app_settings("{\"x\":" + content.str() + "," + kFields + "}").has_value();
    if (name.starts_with("y_")) {
      EXPECT_TRUE(accepted) << name;
      ++checked;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(accepted) << name;
      ++checked;
    } else if (name.starts_with("i_")) {
      std::printf("  %-50s %s\n", name.c_str(), accepted ? "accepted" : "rejected");
    }
  }
  // More than 250 y_ and n_ files must have been checked, so a wrong or nearly empty folder cannot
  // pass silently.
  EXPECT_GT(checked, 250);
}

struct Shown {
  const char* name;
  std::string value;
  std::string quoted;
};

class DebugText : public testing::TestWithParam<Shown> {};

TEST_P(DebugText, QuotesAndEscapes) { EXPECT_EQ(launcher::debug_quoted(GetParam().value), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Settings, DebugText,
    testing::Values(Shown{"plain", "https://example.org/a?b=c", "\"https://example.org/a?b=c\""},
                    Shown{"double_quote", "say \"hi\"", R"("say \"hi\"")"},
                    Shown{"backslashes", R"(C:\Program Files\app.exe)", R"("C:\\Program Files\\app.exe")"},
                    Shown{"apostrophe", "it's", "\"it's\""},
                    Shown{"named_controls", std::string("a\0b\tc\rd\ne", 9), R"("a\0b\tc\rd\ne")"},
                    Shown{"other_controls", "\x01\x1f\x7f\xC2\x85", R"("\u{1}\u{1f}\u{7f}\u{85}")"},
                    Shown{"combining_mark", "e\xCC\x81", R"("e\u{301}")"},
                    Shown{"private_use", "\xEE\x80\x80", R"("\u{e000}")"},
                    Shown{"unassigned", "\xCD\xB8", R"("\u{378}")"},
                    Shown{"format_and_separators", "\xE2\x80\x8B\xC2\xA0 \xE2\x80\xA8\xEF\xBB\xBF",
                          R"("\u{200b}\u{a0} \u{2028}\u{feff}")"},
                    Shown{"letters_and_symbols", "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xD0\x96\xF0\x9F\x98\x80",
                          "\"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xD0\x96\xF0\x9F\x98\x80\""}),
    [](const auto& p) { return std::string(p.param.name); });

// The debug format lists the fields in declaration order and writes the flag as Some(...) or None.
TEST(SettingsDebugText, WholeRecord) {
  EXPECT_EQ(launcher::debug_text(AppSettings{"http://h/\"q\"", R"(C:\x\app.exe)", "", false}),
            R"(AppSettings { url: "http://h/\"q\"", exename: "C:\\x\\app.exe", update_url: "", )"
            R"(create_system_tray: Some(false) })");
  EXPECT_EQ(launcher::debug_text(record(true)),
            R"(AppSettings { url: "u", exename: "e", update_url: "f", create_system_tray: Some(true) })");
  EXPECT_EQ(launcher::debug_text(record(std::nullopt)),
            R"(AppSettings { url: "u", exename: "e", update_url: "f", create_system_tray: None })");
}

// The sink returns false on its third piece (1<3, 2<3, then 3<3 is false). format_app_settings
// must then stop and return false, with no fourth piece requested.
TEST(SettingsDebugText, StopsWhenTheSinkFails) {
  int pieces = 0;
  EXPECT_FALSE(launcher::format_app_settings(record(true), [&](std::string_view) { return ++pieces < 3; }));
  EXPECT_EQ(pieces, 3);
}

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "launcher-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set after the bytes are written, so a read-only mode such as 0400 does not block
  // the write.
  fs::path write(const char* name, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    fs::permissions(dir_ / name, mode);
    return dir_ / name;
  }

  // The text, or the reason it was refused.
  static std::string read(const fs::path& path) {
    auto got = launcher::read_settings_file(path);
    return got ? "text: " + *got : "refused: " + got.error();
  }

  fs::path dir_;
};

TEST_F(SettingsFile, ReadsWholeUtf8FilesOfTheUsersOwn) {
  const fs::path ok = write("ok.json", "{\"a\":\"\xC3\xA9\"}");
  fs::create_directory(dir_ / "folder");
  // A FIFO and a link to /dev/zero must be refused by file type. Reading either would block or
  // never end, as the cases note.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(ok, dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");

  // A link to a regular file is judged by its target. An empty file gives empty text. Any write
  // bit for others is refused, while a read-only file is accepted. Byte-order-marked UTF-16 is
  // refused as not UTF-8.
  const std::pair<fs::path, std::string> cases[] = {
      {ok, "text: {\"a\":\"\xC3\xA9\"}"},
      {dir_ / "link", "text: {\"a\":\"\xC3\xA9\"}"},  // a link to a proper file is that file
      {write("empty.json", ""), "text: "},
      {write("utf16.json", std::string("\xFF\xFE{\0}\0", 6)), "refused: not valid UTF-8"},
      {dir_ / "missing.json", "refused: No such file or directory (os error 2)"},
      {dir_ / "folder", "refused: not a regular file"},
      {dir_ / "fifo", "refused: not a regular file"},  // would wait for a writer for ever
      {dir_ / "zero", "refused: not a regular file"},  // would never end
      {write("others.json", "{}", fs::perms(0646)), "refused: writable by others (mode 0646)"},
      {write("all.json", "{}", fs::perms(0666)), "refused: writable by others (mode 0666)"},
      {write("read-only.json", "{}", fs::perms(0400)), "text: {}"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(read(path), want) << path;
}

TEST_F(SettingsFile, RefusesFilesThatOtherUsersMayWrite) {
  // chown to another owner needs root, so the test is skipped for ordinary users.
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users and groups needs root (chown)";
  const fs::path theirs = write("theirs.json", "{}");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  // Owned by an id that is neither the running user nor root, so the file is refused even with
  // mode 0644.
  EXPECT_EQ(read(theirs), "refused: owned by uid 65534, neither this user nor root");
  // Writable by the group: only when the group is the user's own (root's, here).
  const fs::path shared = write("shared.json", "{}", fs::perms(0664));
  ASSERT_EQ(chown(shared.c_str(), 0, 65534), 0);
  EXPECT_EQ(read(shared), "refused: writable by group 65534 (mode 0664)");
  ASSERT_EQ(chown(shared.c_str(), 0, 0), 0);
  EXPECT_EQ(read(shared), "text: {}");
}

// Two accounts of the test's own, in /etc/passwd and /etc/group of a private mount
// namespace: the user U, with a group named after it, and another account O. Each case
// runs the load as U on a file of U's that O may or may not write.
class SettingsMembers : public SettingsFile {
 protected:
  // One entry of the access-ACL extended attribute: a 2-byte tag, a 2-byte permission and a 4-byte
  // id, packed little-endian below.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  static constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                                 kOther = 0x20;

  // Draws ids from 30000 to 49999 until both user_ and user_ + 1 have no passwd or group entry, so
  // only the accounts written by this test resolve to them.
  void SetUp() override {
    SettingsFile::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "making accounts in a private mount namespace needs root";
    // Ids that no account of the machine has, so that only the test's own accounts count.
    std::mt19937 random(std::random_device{}());
    do {
      user_ = static_cast<uid_t>(30000 + random() % 20000);
    } while (getpwuid(user_) || getpwuid(user_ + 1) || getgrgid(user_) || getgrgid(user_ + 1));
    other_ = user_ + 1;
    name_ = "qvx" + std::to_string(user_);
    // mkdtemp creates the folder 0700. U must be able to enter it and work/ after dropping root,
    // so both are opened to 0755.
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(dir_ / "work");
    fs::permissions(dir_ / "work", fs::perms(0755));
  }

  // The settings file in work/ (its parent holds none), owned by U, with an access ACL
  // when entries are given (in the kernel's order of tags).
  void settings_file(mode_t mode, const std::vector<Entry>& acl) {
    // Removing the file first gives a new inode. Rewriting the old file would keep the ACL set by
    // the previous case.
    fs::remove(dir_ / "work/appsettings.json");  // no ACL left from the case before
    const fs::path file = write("work/appsettings.json", "{\"url\":\"u\",\"exename\":\"e\",\"update_url\":\"f\"}",
                                fs::perms(mode));
    // U owns the file as both user and group, so only the group's other members and any ACL
    // entries can add other writers.
    ASSERT_EQ(chown(file.c_str(), user_, user_), 0);
    if (acl.empty()) return;
    // Four header bytes, then 8 bytes per entry. The entries must come in the kernel's tag order,
    // as given in the rows.
    std::string bytes = {2, 0, 0, 0};
    for (const Entry& e : acl) {
      const unsigned char raw[8] = {static_cast<unsigned char>(e.tag), static_cast<unsigned char>(e.tag >> 8),
                                    static_cast<unsigned char>(e.perm), static_cast<unsigned char>(e.perm >> 8),
                                    static_cast<unsigned char>(e.id), static_cast<unsigned char>(e.id >> 8),
                                    static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
      bytes.append(reinterpret_cast<const char*>(raw), 8);
    }
    ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
        << "the temporary folder's file system takes no ACL: " << std::strerror(errno);
  }

  // Runs the load as U, O having `other_gid` as its primary group; the reader's reason
  // on the first line, then what the load printed.
  std::string load_as_user(gid_t other_gid) {
    // U's uid and primary group are both user_. O's primary group is `other_gid`, which is either
    // U's group or O's own group, other_. Root is listed first in both files.
    const std::string passwd = name_ + ":x:" + std::to_string(user_) + ":" + std::to_string(user_) + "::" +
                               dir_.string() + ":/bin/sh\n" + name_ + "o:x:" + std::to_string(other_) + ":" +
                               std::to_string(other_gid) + "::" + dir_.string() + ":/bin/sh\n";
    const std::string group = name_ + ":x:" + std::to_string(user_) + ":\n" + name_ + "o:x:" +
                              std::to_string(other_) + ":\n";
    std::ofstream(dir_ / "passwd") << "root:x:0:0::/root:/bin/sh\n" << passwd;
    std::ofstream(dir_ / "group") << "root:x:0:\n" << group;
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      // The child gets its own mount namespace, and / is made recursively private so that the bind
      // mounts over /etc/passwd and /etc/group stay out of the host. Exit code 77 tells the parent
      // to skip.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount((dir_ / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
          mount((dir_ / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        std::printf("SKIP no private mount namespace: %s\n", std::strerror(errno));
        std::fflush(stdout);
        _exit(77);
      }
      // Supplementary groups are dropped and the gid set before the uid, since after setuid the
      // process could no longer change its groups. Exit code 99 marks a failed switch.
      if (setgroups(0, nullptr) != 0 || setgid(user_) != 0 || setuid(user_) != 0 ||
          chdir((dir_ / "work").c_str()) != 0) {
        _exit(99);
      }
      // First line: the reader's own result for the file. Then load_app_settings prints its lines.
      // _exit keeps the forked child from running the test framework's exit handlers.
      auto got = launcher::read_settings_file("appsettings.json");
      std::printf("%s\n", got ? "read" : ("refused: " + got.error()).c_str());
      launcher::load_app_settings();
      std::fflush(stdout);
      _exit(0);
    }
    // The parent closes its write end so that read returns end-of-file once the child exits;
    // otherwise the loop would never end.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Exit code 77 stores the child's text, which makes the test skip with the child's reason.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) skipped_ = text;
    return text;
  }

  uid_t user_ = 0, other_ = 0;
  std::string name_;
  std::string skipped_;
};

TEST_F(SettingsMembers, EveryOtherWriterMakesTheFileUnreadable) {
  const std::string taken = "Loaded appsettings.json from current directory.\n";
  const std::string refused =
      "Failed to read appsettings.json from current directory.\nFailed to read appsettings.json from parent directory.\n";
  // The id written for entries that name no particular user or group.
  const std::uint32_t none = 0xFFFFFFFF;
  struct Row {
    const char* name;
    bool other_in_users_group;  // O's primary group is U's
    mode_t mode;
    std::vector<Entry> acl;
    std::string reason;  // "read" or the reader's reason
  };
  // Group write is refused only when another account's primary group is U's group. A named user or
  // group with write is refused unless the mask removes it: with mask 4, the entry 6 counts as 6 &
  // 4 = 4, read only.
  const Row rows[] = {
      {"own group, no one else in it", false, 0664, {}, "read"},
      {"own group, another account's primary group", true, 0664, {}, "refused: writable by group U (mode 0664)"},
      {"own group read-only, another account's primary group", true, 0644, {}, "read"},
      {"ACL: another user may write",
       false,
       0644,
       {{kUserObj, 6, none}, {kUser, 6, 0}, {kGroupObj, 4, none}, {kMask, 6, none}, {kOther, 4, none}},
       "refused: writable by others (access ACL entry for user O)"},
      {"ACL: another group may write",
       false,
       0644,
       {{kUserObj, 6, none}, {kGroupObj, 4, none}, {kGroup, 6, 1}, {kMask, 6, none}, {kOther, 4, none}},
       "refused: writable by group O (access ACL)"},
      {"ACL: another user may only read",
       false,
       0644,
       {{kUserObj, 6, none}, {kUser, 4, 0}, {kGroupObj, 4, none}, {kMask, 4, none}, {kOther, 4, none}},
       "read"},
      {"ACL: the mask takes another user's write away",
       false,
       0644,
       {{kUserObj, 6, none}, {kUser, 6, 0}, {kGroupObj, 4, none}, {kMask, 4, none}, {kOther, 4, none}},
       "read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Entry> acl = row.acl;
    // The ids are random per run, so the named user and group entries are filled with O's id here.
    for (Entry& e : acl) {
      if (e.tag == kUser) e.id = other_;
      if (e.tag == kGroup) e.id = other_;
    }
    ASSERT_NO_FATAL_FAILURE(settings_file(row.mode, acl));
    const std::string got = load_as_user(row.other_in_users_group ? user_ : other_);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    std::string want = row.reason;
    // Placeholders become numeric ids. With user_ 30123, "writable by group U (mode 0664)" becomes
    // "writable by group 30123 (mode 0664)", and " O" becomes " 30124". Only the first occurrence
    // of each is replaced.
    for (auto [from, to] : {std::pair{std::string(" U "), " " + std::to_string(user_) + " "},
                            std::pair{std::string(" O"), " " + std::to_string(other_)}}) {
      if (auto at = want.find(from); at != want.npos) want.replace(at, from.size(), to);
    }
    EXPECT_TRUE(got.starts_with(want + "\nAttempting to load appsettings.json...\n")) << got;
    // An accepted file loads from the current directory. A refused one makes the load try the
    // current and parent directories, neither of which has a readable file, and then print the
    // critical error.
    if (want == "read") {
      EXPECT_NE(got.find(taken + "Settings loaded successfully: "), got.npos) << got;
    } else {
      EXPECT_NE(got.find(refused), got.npos) << got;
      EXPECT_NE(got.find("CRITICAL ERROR: Failed to load appsettings.json."), got.npos) << got;
    }
  }
}

}  // namespace
