// The update-status payload text and the download-progress relay.
#include <shell/testing.hpp>
#include "status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using launcher::UpdateStatus;

struct PayloadCase {
  const char* name;
  UpdateStatus status;
  std::string_view text;
  bool lossy = false;  // the message does not come back as it went in
};

// Test listings name a case by its name, not by its bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class Payload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payload, IsWrittenExactly) {
  const auto& c = GetParam();
  const std::string text = launcher::update_status_json(c.status);
  EXPECT_EQ(text, c.text);
  // Whatever it holds, it stays one JSON object with the texts unchanged.
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.at("status"), c.status.status);
  if (c.status.message && !c.lossy) {
    EXPECT_EQ(parsed.at("message"), *c.status.message);
  }
}

const std::string kAwkward = std::string("say \"hi\" \\ C:\\x\nnext\r\t\b\f") + '\x1f' + '\x01' + std::string(1, '\0') +
                             "\x7f / caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8";

INSTANTIATE_TEST_SUITE_P(
    Statuses, Payload,
    ::testing::Values(
        PayloadCase{"checking", {"checking", {}, {}, {}},
                    R"({"status":"checking","message":null,"progress":null,"version":null})"},
        PayloadCase{"available", {"available", {}, {}, "1.2.3-beta.1"},
                    R"({"status":"available","message":null,"progress":null,"version":"1.2.3-beta.1"})"},
        PayloadCase{"progress_0", {"downloading", {}, 0, {}},
                    R"({"status":"downloading","message":null,"progress":0,"version":null})"},
        PayloadCase{"progress_100", {"downloading", {}, 100, {}},
                    R"({"status":"downloading","message":null,"progress":100,"version":null})"},
        PayloadCase{"progress_minus_5", {"downloading", {}, -5, {}},
                    R"({"status":"downloading","message":null,"progress":-5,"version":null})"},
        PayloadCase{"progress_max", {"downloading", {}, 32767, {}},
                    R"({"status":"downloading","message":null,"progress":32767,"version":null})"},
        PayloadCase{"progress_min", {"downloading", {}, -32768, {}},
                    R"({"status":"downloading","message":null,"progress":-32768,"version":null})"},
        PayloadCase{"installing", {"installing", {}, {}, {}},
                    R"({"status":"installing","message":null,"progress":null,"version":null})"},
        PayloadCase{"uptodate_empty_feed", {"uptodate", "Remote is empty", {}, {}},
                    R"({"status":"uptodate","message":"Remote is empty","progress":null,"version":null})"},
        PayloadCase{"empty_texts", {"", "", {}, ""},
                    R"({"status":"","message":"","progress":null,"version":""})"},
        // Only '"', '\' and the C0 controls are escaped, lower-case hex; DEL, "/",
        // non-ASCII and U+2028 go out as they are.
        PayloadCase{"error_escapes", {"error", kAwkward, {}, {}},
                    "{\"status\":\"error\",\"message\":\"say \\\"hi\\\" \\\\ C:\\\\x\\nnext\\r\\t\\b\\f\\u001f\\u0001"
                    "\\u0000\x7f / caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\","
                    "\"progress\":null,\"version\":null}"},
        // Bytes that are not UTF-8 (a file name in an error text) cannot be JSON:
        // each becomes U+FFFD, well-formed neighbours stay.
        PayloadCase{"ill_formed_utf8", {"error", std::string("a\xff" "b\xc3" "c\xed\xa0\x80" "d\xc3\xa9"), {}, {}},
                    "{\"status\":\"error\",\"message\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd"
                    "\xef\xbf\xbd" "d\xc3\xa9\",\"progress\":null,\"version\":null}",
                    true}),
    [](const auto& p) { return std::string(p.param.name); });

// The relay on a thread of its own, as it runs beside a download, with the events it
// sends collected.
struct Relay {
  struct Seen {
    std::mutex lock;
    std::vector<UpdateStatus> events;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::future<void> ended;

  explicit Relay(update::Receiver<std::int16_t> receiver) {
    std::promise<void> done;
    ended = done.get_future();
    // Detached, as the launcher starts it: a relay that never ends fails the test
    // below instead of hanging it.
    std::thread([seen = seen, receiver = std::move(receiver), done = std::move(done)]() mutable {
      launcher::relay_download_progress_to(
          [&seen](UpdateStatus s) {
            std::lock_guard g(seen->lock);
            seen->events.push_back(std::move(s));
          },
          std::move(receiver));
      done.set_value();
    }).detach();
  }

  bool ends() { return ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  bool still_running() { return ended.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; }

  std::vector<std::int16_t> progress() {
    std::lock_guard g(seen->lock);
    std::vector<std::int16_t> out;
    for (const auto& e : seen->events) {
      EXPECT_EQ(e.status, "downloading");
      EXPECT_FALSE(e.message);
      EXPECT_FALSE(e.version);
      out.push_back(e.progress.value_or(-999));
    }
    return out;
  }
};

TEST(ProgressRelay, ForwardsEveryValueInOrderThenEnds) {
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  Relay relay(std::move(receiver));
  const std::vector<std::int16_t> sent{0, 7, 7, 7, 42, 41, 100, 100, 150, -1, 32767, -32768};
  for (auto v : sent) sender.send(v);
  ASSERT_TRUE(relay.still_running());
  sender.release();
  ASSERT_TRUE(relay.ends());
  EXPECT_EQ(relay.progress(), sent);
}

TEST(ProgressRelay, ValuesQueuedBeforeTheCloseAreStillForwarded) {
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  std::vector<std::int16_t> sent;
  for (std::int16_t v = 0; v <= 100; ++v) {
    sender.send(v);
    sent.push_back(v);
  }
  sender.release();  // the download has returned before the relay got to run
  Relay relay(std::move(receiver));
  ASSERT_TRUE(relay.ends());
  EXPECT_EQ(relay.progress(), sent);
}

TEST(ProgressRelay, EndsOnlyWhenTheLastSenderIsGone) {
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  auto copy = sender;  // the download holds a copy of its own
  Relay relay(std::move(receiver));
  sender.send(1);
  sender.release();
  ASSERT_TRUE(relay.still_running());
  copy.send(2);
  copy.release();
  ASSERT_TRUE(relay.ends());
  EXPECT_EQ(relay.progress(), (std::vector<std::int16_t>{1, 2}));
}

TEST(ProgressRelay, ANeverUsedChannelEndsTheRelayAtOnce) {
  auto [sender, receiver] = update::make_channel<std::int16_t>();
  Relay relay(std::move(receiver));
  sender.release();
  ASSERT_TRUE(relay.ends());
  EXPECT_TRUE(relay.progress().empty());
}

}  // namespace

// The shell puts the payload text into page script as it stands: anything that is not
// one JSON value is refused before it gets near a page.
TEST(EmitJsonText, RefusesTextThatIsNotJson) {
  const auto app = shell::testing::unbuilt_app();  // a refused text touches nothing of it
  for (const std::string text : {"", "{", R"({"a":1} x)", R"({"a":1});alert(1);({)", "\"\xff\"", "'x'"}) {
    const auto sent = shell::emit_json_text(*app, "update-status", text);
    ASSERT_FALSE(sent) << text;
    EXPECT_EQ(sent.error(), "the payload of \"update-status\" is not JSON");
  }
}
