// The shell's core pieces that need no display: versions, the task runtime, and
// reading page calls off the bridge.
#include <shell/shell.hpp>

#include "app/app_internal.hpp"
#include "bridge/bridge_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(SemVer, ParsesAndPrints) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // to_string must reproduce each input exactly, pre-release and build parts included.
  for (const Case& c : {Case{"0.1.0", 0, 1, 0, "", ""}, Case{"1.2.3-rc.1+build.5", 1, 2, 3, "rc.1", "build.5"},
                        Case{"10.20.30+meta", 10, 20, 30, "", "meta"}}) {
    auto v = shell::parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(shell::to_string(*v), c.text);
  }
}

TEST(SemVer, RefusesMalformedTexts) {
  // Refused: missing or extra parts, a leading zero, empty pre-release or build text, an empty
  // identifier, a leading sign or space, and a major too large for 64 bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3",
                           "1.2.3-a..b", "99999999999999999999.0.0", " 1.2.3"}) {
    EXPECT_FALSE(shell::parse_semver(text)) << text;
  }
}

TEST(Runtime, WorkersRunTasksSideBySide) {
  // Two tasks that each wait for the other only finish when both run at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    shell::spawn([&] {
      std::unique_lock g(m);
      ++arrived;
      cv.notify_all();
      // wait_for returns false after 5s if the other task never arrived, so done counts only tasks
      // that overlapped.
      if (cv.wait_for(g, 5s, [&] { return arrived == 2; })) ++done;
    });
  }
  // Polls for up to 500 × 10ms = 5s.
  for (int i = 0; i < 500 && done.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 2);
}

TEST(Runtime, BlockingPoolGrowsPastTheProcessorCount) {
  // More blocked tasks than processors still all start.
  const unsigned n = std::thread::hardware_concurrency() * 2 + 2;
  std::atomic<unsigned> started{0};
  std::atomic<bool> release{false};
  std::mutex ids_lock;
  std::set<std::thread::id> ids;
  for (unsigned i = 0; i < n; ++i) {
    shell::spawn_blocking([&] {
      {
        std::lock_guard g(ids_lock);
        ids.insert(std::this_thread::get_id());
      }
      ++started;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  for (int i = 0; i < 500 && started.load() < n; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), n);
  // Released before taking ids_lock; the tasks hold that lock only while inserting.
  release = true;
  std::lock_guard g(ids_lock);
  // One id per task shows that each blocked task had its own thread.
  EXPECT_EQ(ids.size(), n);
}

TEST(Runtime, TaskExceptionsDoNotEndTheWorker) {
  std::atomic<bool> ran{false};
  // hardware_concurrency may report 0, hence the minimum of one. One throwing task per worker
  // means that if a throw ended its worker, none would be left to run the last task.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) shell::spawn([] { throw std::runtime_error("boom"); });
  shell::spawn([&] { ran = true; });
  for (int i = 0; i < 500 && !ran.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
}

TEST(InvokeKey, RandomHexPerCall) {
  std::string a = shell::make_invoke_key(), b = shell::make_invoke_key();
  EXPECT_EQ(a.size(), 32u);
  // Exactly 32 lowercase hex digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(BridgeScript, CarriesTheKeyOutsideEveryFunction) {
  shell::App app;
  app.invoke_key = "0123456789abcdef0123456789abcdef";
  std::string script = shell::bridge_script(app);
  // Both placeholders must be replaced.
  EXPECT_EQ(script.find("@INVOKE_KEY@"), std::string::npos);
  EXPECT_EQ(script.find("@HANDLER@"), std::string::npos);
  auto at = script.find(app.invoke_key);
  ASSERT_NE(at, std::string::npos);
  // Searching again from at + 1 finds nothing, so the key occurs exactly once.
  EXPECT_EQ(script.find(app.invoke_key, at + 1), std::string::npos);
  // The one place is the closure's constant, ahead of the first function.
  EXPECT_LT(at, script.find("function bytesOf"));
}

const std::string kKey = "00112233445566778899aabbccddeeff";

// Fields in the order key, command, JSON text, bytes; bytes defaults to absent.
shell::MessageFields fields(std::optional<std::string> key, std::optional<std::string> cmd,
                            std::optional<std::string> json_text,
                            std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
  return shell::MessageFields{std::move(key), std::move(cmd), std::move(json_text), std::move(bytes)};
}

TEST(BridgeMessage, RefusesCallsWithoutTheKey) {
  // Refused: a missing key, an empty key, a key differing only in the case of one digit, one
  // character too many, and one too few. So the match is exact and case-sensitive.
  for (auto key : {std::optional<std::string>{}, std::optional<std::string>{""},
                   std::optional<std::string>{"00112233445566778899aabbccddeefF"},
                   std::optional<std::string>{kKey + "0"}, std::optional<std::string>{kKey.substr(1)}}) {
    auto m = shell::decode_message(fields(key, "echo", "{}"), kKey);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().refused) << key.value_or("<none>");
  }
}

TEST(BridgeMessage, ReadsJsonOrBytes) {
  auto m = shell::decode_message(fields(kKey, "echo", R"({"a":[1,"x"]})"), kKey);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "echo");
  EXPECT_EQ(std::get<shell::json>(m->payload), shell::json::parse(R"({"a":[1,"x"]})"));

  // With no JSON text, the byte payload is carried as it is, 0 and 255 included.
  auto b = shell::decode_message(fields(kKey, "up", std::nullopt, std::vector<std::uint8_t>{0, 255}), kKey);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(b->payload), (std::vector<std::uint8_t>{0, 255}));
}

TEST(BridgeMessage, MalformedCallsWithTheKeyGetATextAnswer) {
  // With the right key, a missing command, unparsable JSON or no payload at all is not refused.
  // The call gets a text answer instead.
  for (auto f : {fields(kKey, std::nullopt, "{}"), fields(kKey, "echo", "{not json"),
                 fields(kKey, "echo", std::nullopt)}) {
    auto m = shell::decode_message(f, kKey);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().refused);
    EXPECT_TRUE(m.error().text.starts_with("invalid page call: ")) << m.error().text;
  }
}

TEST(BridgeMessage, RefusesArgumentsNestedDeeperThanTheBound) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string refused = "invalid page call: the arguments of echo nest deeper than 128 levels";
  // Exactly kMaxArgumentNesting levels still decode.
  EXPECT_TRUE(shell::decode_message(fields(kKey, "echo", nested(shell::kMaxArgumentNesting)), kKey));
  // Brackets inside strings, escaped quotes among them, are no nesting.
  const std::string in_strings = R"({"a":"[[[[\"{{{{","b":"]]"})";
  // 127 brackets around one object make 128 levels. The brackets and braces inside the strings add
  // none.
  EXPECT_TRUE(shell::decode_message(fields(kKey, "echo", std::string(127, '[') + in_strings + std::string(127, ']')),
                                    kKey));
  // One level past the bound and 20000 levels both get the same text answer.
  for (std::size_t levels : {shell::kMaxArgumentNesting + 1, std::size_t{20000}}) {
    auto m = shell::decode_message(fields(kKey, "echo", nested(levels)), kKey);
    ASSERT_FALSE(m) << levels;
    EXPECT_FALSE(m.error().refused);
    EXPECT_EQ(m.error().text, refused) << levels;
  }
}

}  // namespace
