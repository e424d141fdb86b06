// The update check's order of lines, window requests and statuses on every road, with
// the window, page and framework replaced by recorders; and one check at a time.
#include "update_check.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using launcher::CheckSteps;
using launcher::UpdateStatus;

// Only compared with the source passed to `make_client`; none of the recording steps fetches it.
constexpr const char* kUrl = "http://127.0.0.1:9/feed/";

// The release every unchanged check reports; the parsed version is dereferenced without a check,
// so the string must parse.
update::UpdateInfo newer_release() {
  update::UpdateInfo info;
  info.target.version = "2.1.0-beta.1";
  info.target.file_name = "quvex-2.1.0-beta.1.zip";
  info.target_version = *update::parse_version(info.target.version);
  return info;
}

// Splits captured output at newlines; a final newline leaves no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the relay thread received, once its channel has closed.
struct RelayLog {
  // Guards `values` against the test thread reading them while the relay thread is still
  // appending.
  std::mutex lock;
  std::vector<std::int16_t> values;
  // Set exactly once, when the relay sees its channel close; a second `set_value` would throw, so
  // each log serves a single relay.
  std::promise<void> closed;
};

// Window requests and statuses go to standard output, so that their order among the
// check's own lines shows.
CheckSteps recording_steps(std::shared_ptr<RelayLog> relay) {
  CheckSteps s;
  s.show_main = [] { std::fputs("[show main]\n", stdout); };
  s.emit = [](UpdateStatus status) {
    std::fputs(("[status " + launcher::update_status_json(status) + "]\n").c_str(), stdout);
  };
  s.relay = [relay](update::Receiver<std::int16_t> progress) {
    // Drains until `receive` comes back empty, which happens only once the channel has closed.
    while (auto v = progress.receive()) {
      std::lock_guard g(relay->lock);
      relay->values.push_back(*v);
    }
    relay->closed.set_value();
  };
  s.make_client = [](update::HttpSource source) -> std::expected<update::UpdateClient, update::Error> {
    // Fails the test if the URL does not reach the client unchanged.
    EXPECT_EQ(source.url, kUrl);
    return update::UpdateClient{source, {}};
  };
  s.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
    // The unchanged check always finds a newer release, so every road that does not replace it
    // goes on to download.
    return newer_release();
  };
  s.download = [](const update::UpdateClient&, const update::UpdateInfo&,
                  update::ProgressSender progress) -> std::expected<void, update::Error> {
    // Sends 0, 50, 50, 100; the repeated 50 checks that duplicates are relayed, not merged.
    for (std::int16_t v : std::initializer_list<std::int16_t>{0, 50, 50, 100}) progress.send(v);
    return {};
  };
  s.apply = [](const update::UpdateClient&, const update::UpdateInfo& release) {
    // The unchanged apply always fails with a missing file, so even the full road ends with an
    // error status.
    return update::Error{update::ErrorKind::FileMissing, "/r/packages/" + release.target.file_name, {}};
  };
  return s;
}

const std::string kChecking = R"([status {"status":"checking","message":null,"progress":null,"version":null}])";
const std::string kAvailable =
    R"([status {"status":"available","message":null,"progress":null,"version":"2.1.0-beta.1"}])";

// One path through a check: the steps changed from the recording defaults, and the stdout lines,
// stderr text and relayed values expected.
struct Road {
  const char* name;
  // The expected lines show a tray road ("false") with "[show main]" right after the head line,
  // and a start-up road with it only once an update is found.
  bool startup;
  std::function<void(CheckSteps&)> change;
  std::vector<std::string> out;
  std::string err;  // the one failure line, also the "error" status's message
  std::vector<std::int16_t> relayed;
};

// Builds the error status line whose message equals the road's stderr line.
std::string error_status(const std::string& line) {
  return "[status " + launcher::update_status_json(UpdateStatus{"error", line, std::nullopt, std::nullopt}) + "]";
}

TEST(UpdateCheck, EveryRoadInOrder) {
  const std::string head = std::string("Checking for updates from: ") + kUrl;
  const std::string client_line = std::string(launcher::kClientWarning) +
                                  "This application is not properly installed: \"/x\" is not in a versions folder";
  const std::string check_line = "Error checking for updates: Network error: Could not connect to server";
  const std::string download_line =
      "Failed to download updates: Checksum did not match for quvex-2.1.0-beta.1.zip (expected aa, actual bb)";
  const std::string apply_line = "Failed to apply updates: File does not exist: /r/packages/quvex-2.1.0-beta.1.zip";
  const std::vector<Road> roads = {
      {"no client, tray",
       false,
       [](CheckSteps& s) {
         // With no client, `check` fails the test if it is called at all.
         s.make_client = [](update::HttpSource) -> std::expected<update::UpdateClient, update::Error> {
           return std::unexpected(update::Error{update::ErrorKind::NotInstalled, "\"/x\" is not in a versions folder", {}});
         };
         s.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
           ADD_FAILURE() << "no client, no feed request";
           return update::NoNewerRelease{};
         };
       },
       {head, "[show main]", kChecking, error_status(client_line)},
       client_line,
       {}},
      {"check fails",
       true,
       [](CheckSteps& s) {
         s.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
           return std::unexpected(update::Error{update::ErrorKind::Network, "Could not connect to server", {}});
         };
       },
       {head, kChecking, error_status(check_line)},
       check_line,
       {}},
      {"empty feed",
       true,
       [](CheckSteps& s) {
         s.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
           return update::EmptyFeed{};
         };
       },
       {head, kChecking, "Remote is empty",
        R"([status {"status":"uptodate","message":"Remote is empty","progress":null,"version":null}])"},
       "",
       {}},
      {"nothing newer, tray",
       false,
       [](CheckSteps& s) {
         s.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
           return update::NoNewerRelease{};
         };
       },
       {head, "[show main]", kChecking, "No updates found",
        R"([status {"status":"uptodate","message":null,"progress":null,"version":null}])"},
       "",
       {}},
      {"download fails after progress",
       true,
       [](CheckSteps& s) {
         s.download = [](const update::UpdateClient&, const update::UpdateInfo&,
                         update::ProgressSender progress) -> std::expected<void, update::Error> {
           // The -1 is relayed like any other value.
           progress.send(7);
           progress.send(-1);
           return std::unexpected(
               update::Error{update::ErrorKind::Checksum, "", {"quvex-2.1.0-beta.1.zip", "aa", "bb"}});
         };
       },
       {head, kChecking, "[show main]", "Update available: 2.1.0-beta.1", kAvailable, error_status(download_line)},
       download_line,
       {7, -1}},
      {"apply fails, tray",
       false,
       {},
       {head, "[show main]", kChecking, "[show main]", "Update available: 2.1.0-beta.1", kAvailable,
        "Download complete. Restarting to apply update...",
        R"([status {"status":"installing","message":null,"progress":null,"version":null}])", error_status(apply_line)},
       apply_line,
       {0, 50, 50, 100}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto relay = std::make_shared<RelayLog>();
    CheckSteps steps = recording_steps(relay);
    // Roads without a change run the recording defaults unchanged.
    if (road.change) road.change(steps);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Each road returns true, failures included; false appears only when a check is already
    // running.
    EXPECT_TRUE(launcher::run_update_check(kUrl, road.startup, steps));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(out), road.out);
    EXPECT_EQ(err, road.err.empty() ? "" : road.err + "\n");
    // Index 4 holds the "available" status only on the download road; the apply road has it at
    // index 5, so only the download road's relay is inspected here.
    if (road.out.size() > 4 && road.out[4] == kAvailable) {
      // The relay saw every value and its channel closed when the download returned.
      ASSERT_EQ(relay->closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(relay->values, road.relayed);
    }
  }
}

TEST(UpdateCheck, OneAtATime) {
  auto relay = std::make_shared<RelayLog>();
  CheckSteps steps = recording_steps(relay);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Holds the first check inside its check step until `release` is set, and signals through
  // `entered` that it has arrived there.
  steps.check = [&](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
    entered.set_value();
    released.wait();
    return update::NoNewerRelease{};
  };
  testing::internal::CaptureStdout();
  std::thread first([&] { launcher::run_update_check(kUrl, true, steps); });
  // From here on the first check is known to be running.
  entered.get_future().wait();

  // A second request while the first runs: one line, and nothing of a check.
  CheckSteps untouched;  // every step empty: calling one would throw
  // Returns false after printing `kCheckRunning`, touching none of the empty steps.
  EXPECT_FALSE(launcher::run_update_check(kUrl, false, untouched));
  release.set_value();
  first.join();
  // The "already running" line falls between the first check's "checking" status and its result,
  // because the first check is held in between.
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{std::string("Checking for updates from: ") + kUrl, kChecking,
                                      std::string(launcher::kCheckRunning), "No updates found",
                                      R"([status {"status":"uptodate","message":null,"progress":null,"version":null}])"}));

  // A check that unwinds gives its turn back too.
  steps.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
    // The exception leaves `run_update_check` itself, as the expectation below shows.
    throw std::runtime_error("unwinding");
  };
  testing::internal::CaptureStdout();
  EXPECT_THROW(launcher::run_update_check(kUrl, true, steps), std::runtime_error);
  steps.check = [](const update::UpdateClient&) -> std::expected<update::CheckResult, update::Error> {
    return update::EmptyFeed{};
  };
  // Had the thrown check kept its turn, this call would return false.
  EXPECT_TRUE(launcher::run_update_check(kUrl, true, steps));
  // "Remote is empty" shows that this check actually ran.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Remote is empty"), std::string::npos);
}

TEST(UpdateCheck, TheRelayRunsOnAThreadOfItsOwnWithA2MiBStack) {
  struct Seen {
    std::thread::id thread;
    std::size_t stack = 0;
    std::vector<std::int16_t> values;
  };
  std::promise<Seen> seen;
  CheckSteps steps = recording_steps(std::make_shared<RelayLog>());
  steps.relay = [&seen](update::Receiver<std::int16_t> progress) {
    Seen s{std::this_thread::get_id(), 0, {}};
    pthread_attr_t attr;
    // Reads the stack size of the thread the relay was started on.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s.stack);
      pthread_attr_destroy(&attr);
    }
    while (auto v = progress.receive()) s.values.push_back(*v);
    seen.set_value(s);
  };
  testing::internal::CaptureStdout();
  launcher::run_update_check(kUrl, true, steps);
  testing::internal::GetCapturedStdout();
  auto result = seen.get_future();
  // Waits up to 60 seconds for the relay thread to report.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Seen s = result.get();
  // The relay ran on a thread other than the caller's.
  EXPECT_NE(s.thread, std::this_thread::get_id());
  // 2 << 20 = 2,097,152 bytes, which is 2 MiB.
  EXPECT_EQ(s.stack, std::size_t{2} << 20);
  EXPECT_EQ(s.values, (std::vector<std::int16_t>{0, 50, 50, 100}));
}

}  // namespace
