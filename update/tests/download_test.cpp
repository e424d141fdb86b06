// The package download against loopback servers: progress, verification, what is
// left in the packages folder after each failure, and the lock between processes.
#include "loopback_server.hpp"
#include "feed.hpp"
#include "feed_support.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace feed_test;
using namespace loopback;
using update::ErrorKind;

// What one download returned, together with every progress percentage it sent, in order.
struct Outcome {
  std::expected<void, update::Error> result;
  std::vector<std::int16_t> percents;
};

// A child process that holds the packages folder's lock until told to let go.
struct LockHolder {
  // Stays -1 when the pipes, fork or lock fail, which the tests check before relying on the lock
  // being held.
  pid_t pid = -1;
  int release_fd = -1;

  // The child takes the lock, then signals through the held pipe and blocks on the release pipe;
  // the constructor returns only once the lock is actually held, so a test never races the child.
  explicit LockHolder(const fs::path& lock_file) {
    int held[2], release[2];
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls: the test process has threads. Our copy of the
      // release pipe's writing end would keep the pipe open for ever.
      ::close(release[1]);
      // Opened with the same flags and mode the download uses, so both sides lock the same file.
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);  // as the framework makes it
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(held[1], &c, 1) != 1) ::_exit(1);
      // read returns 0 only when every writing end is closed, which is why the child closed its
      // own copy; the lock goes away with the child's descriptors at _exit.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_fd = release[1];
    char c = 0;
    // The parent closed its held[1] first, so if the child exits without writing, this read sees
    // end of file instead of blocking forever.
    if (::read(held[0], &c, 1) != 1) {  // the child could not take the lock
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ::close(held[0]);
  }
  // Closing the release end lets the child exit; waitpid makes sure the lock is gone before
  // returning. Calling it twice is harmless, because both fields are reset.
  void let_go() {
    if (release_fd >= 0) ::close(release_fd);
    release_fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() { let_go(); }
};

class PackageDownload : public TempInstallation {
 protected:
  void SetUp() override {
    TempInstallation::SetUp();
    // A 3 MiB body, large enough to produce several progress steps and to go over the 64 KiB file
    // size limit used below.
    set_package(random_bytes(3 << 20, 7));
  }

  void set_package(std::string bytes) {
    body = std::move(bytes);
    // The checksum and size come from body, so a download verifies only when exactly these bytes
    // arrive.
    info.target = update::Asset{"app",        "1.3.0", "Full", "app-1.3.0-full.qpkg", std::string(40, '0'),
                                sha256_hex(body), body.size(), "",   ""};
    info.target_version = *update::parse_version("1.3.0");
  }
  fs::path package() const { return installation.packages / info.target.file_name; }

  // Runs the download and gathers every percentage until the sending end is gone.
  Outcome run(const std::string& url) {
    // download_updates finishes before any percentage is read, so the channel holds them all; the
    // loop ends once the sender moved into the call has been destroyed.
    auto [sender, receiver] = update::make_channel<std::int16_t>();
    Outcome out{update::download_updates(client(url), info, std::move(sender)), {}};
    while (auto p = receiver.receive()) out.percents.push_back(*p);
    return out;
  }
  Outcome run_within(const std::string& url, const update::http::Limits& limits) {
    auto [sender, receiver] = update::make_channel<std::int16_t>();
    Outcome out{update::download_updates_within(client(url), info, std::move(sender), limits), {}};
    while (auto p = receiver.receive()) out.percents.push_back(*p);
    return out;
  }

  std::string body;
  update::UpdateInfo info;
};

TEST_F(PackageDownload, StreamsTheVerifiedPackageWithOrderedProgress) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  // The doubled trailing slash in the base URL must not reach the request target, as the next
  // checks show.
  const Outcome out = run(server.url("/feed//"));
  ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/feed/app-1.3.0-full.qpkg");
  EXPECT_EQ(read_file(package()), body);
  // Only the lock file and the finished package remain: no temporary file survives a success.
  EXPECT_EQ(names_in(installation.packages), (std::vector<std::string>{".lock", "app-1.3.0-full.qpkg"}));
  ASSERT_GE(out.percents.size(), 2u);
  EXPECT_EQ(out.percents.front(), 0);
  EXPECT_EQ(out.percents.back(), 100);
  // Strictly increasing: no percentage is repeated or goes back.
  for (std::size_t i = 1; i < out.percents.size(); ++i) EXPECT_LT(out.percents[i - 1], out.percents[i]);
}

TEST_F(PackageDownload, EmptyPackageEndsAtOneHundred) {
  set_package("");
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, ""); });
  const Outcome out = run(server.url("/"));
  ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
  // With no bytes to count, progress still reports both a start and an end.
  EXPECT_EQ(out.percents, (std::vector<std::int16_t>{0, 100}));
  EXPECT_TRUE(fs::exists(package()));
}

TEST_F(PackageDownload, BadBodiesLeaveNoPackageAndNoTemporaryFile) {
  const std::string n = std::to_string(body.size());
  const std::string p = package().string();
  std::string tampered = body;
  // Flipping one bit keeps the size, so only the checksum can catch it.
  tampered[1000] ^= 1;
  // No Content-Length: the body ends when the server closes, so only the announced size can catch
  // a wrong length.
  const std::string close_delimited = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string text;  // the whole error text, or its start when it ends in "..."
  } cases[] = {
      {"cut mid-way", "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\nConnection: close\r\n\r\n" +
                          body.substr(0, body.size() / 2),
       "Network error: transfer closed with ..."},
      {"announced shorter", http_answer(200, body.substr(1)),
       "Size did not match for " + p + " (expected " + n + ", actual " + std::to_string(body.size() - 1) + ")"},
      {"announced longer", http_answer(200, body + "x"),
       "Size did not match for " + p + " (expected " + n + ", actual " + std::to_string(body.size() + 1) + ")"},
      {"shorter, no length", close_delimited + body.substr(10),
       "Size did not match for " + p + " (expected " + n + ", actual " + std::to_string(body.size() - 10) + ")"},
      {"longer, no length", close_delimited + body + std::string(100000, 'x'),
       "Size did not match for " + p + " (expected " + n + ", actual ..."},
      {"other bytes", http_answer(200, tampered),
       "Checksum did not match for " + p + " (expected " + info.target.sha256 + ", actual " + sha256_hex(tampered) +
           ")"},
      {"not found", http_answer(404, "gone"), "Network error: HTTP status 404 for url (http://127.0.0.1:..."},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const HttpRequest&) { return c.answer; });
    const Outcome out = run(server.url("/"));
    ASSERT_FALSE(out.result.has_value()) << c.name;
    const std::string text = update::error_text(out.result.error());
    // Texts ending in "..." hold parts that vary between runs, such as the port or the byte count,
    // so only their start is compared.
    if (c.text.ends_with("...")) EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << text;
    else EXPECT_EQ(text, c.text) << c.name;
    // Each failure removes its partial file, whatever stage it failed at.
    EXPECT_EQ(names_in(installation.packages), std::vector<std::string>{".lock"}) << c.name;
    for (std::size_t i = 1; i < out.percents.size(); ++i) EXPECT_LT(out.percents[i - 1], out.percents[i]) << c.name;
  }
}

// A package that trickles in below the floor rate ends as a Network error; one on a
// slow link above it completes. The floor is the product's; the period is shortened.
TEST_F(PackageDownload, TransfersBelowTheFloorRateEndAndSlowLinksAboveItComplete) {
  set_package(random_bytes(8 << 10, 3));
  update::http::Limits limits = update::http::kPackageLimits;
  // The 1024 bytes/s floor is kept, but it is measured over one second, so a slow sender fails
  // within seconds.
  limits.rate_period = std::chrono::seconds(1);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    // 500 bytes a second.
    StreamingServer server([&](const StreamingServer::Send& send) {
      // 100 bytes every 200 ms: 500 bytes/s, half the floor, so 8 KiB would take about 16 s.
      if (!send(head)) return;
      for (std::size_t at = 0; at < body.size() && send(body.substr(at, 100)); at += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = run_within(server.url("/"), limits);
    ASSERT_FALSE(out.result.has_value());
    const std::string text = update::error_text(out.result.error());
    EXPECT_TRUE(text.starts_with("Network error: transfer slower than 1024 bytes/s on average (")) << text;
    // The whole body at this rate takes 16 s; the rest is slack for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(names_in(installation.packages), std::vector<std::string>{".lock"});
  }
  {
    // 4000 bytes a second: two seconds for the whole package.
    StreamingServer server([&](const StreamingServer::Send& send) {
      if (!send(head)) return;
      // 400 bytes every 100 ms: 4000 bytes/s, about four times the floor, so the 8 KiB arrive in
      // about two seconds.
      for (std::size_t at = 0; at < body.size() && send(body.substr(at, 400)); at += 400)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const Outcome out = run_within(server.url("/"), limits);
    ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
    EXPECT_EQ(read_file(package()), body);
  }
}

TEST_F(PackageDownload, PackageAlreadyPresentReturnsAtOnceWithoutProgress) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  fs::create_directories(installation.packages);
  write_file(package(), body);
  const Outcome out = run(server.url("/"));
  ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
  // A package already present with the right bytes is neither fetched nor reported as progress.
  EXPECT_TRUE(out.percents.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PackageDownload, LeftoversOfACrashedDownloadAreNeverTakenForThePackage) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  fs::create_directories(installation.packages);
  // A leftover from a crashed download, removed by the next one, as the final folder listing
  // shows.
  write_file(installation.packages / ".partial-Ab3dE5gH7jK9", body.substr(0, 1000));
  // Same size as the real package but a different last byte, so being present at the right size is
  // not enough; the file must be fetched again.
  write_file(package(), body.substr(0, body.size() - 1) + "!");  // same size, not the package
  write_file(installation.packages / "app-1.1.0-full.qpkg", "an older package stays");
  const Outcome out = run(server.url("/"));
  ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
  EXPECT_FALSE(out.percents.empty());
  EXPECT_EQ(read_file(package()), body);
  // A package of another version is left where it is.
  EXPECT_EQ(names_in(installation.packages),
            (std::vector<std::string>{".lock", "app-1.1.0-full.qpkg", "app-1.3.0-full.qpkg"}));
}

TEST_F(PackageDownload, FailedWriteIsAnIoErrorAndLeavesNothing) {
  // A file size limit makes the writes fail the way a full disk does.
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of killing the test
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 64 KiB, far below the 3 MiB package, so the failure comes mid-way through the download.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome out = run(server.url("/"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(update::error_text(out.result.error()), "IO error: File too large (os error 27)");
  EXPECT_EQ(names_in(installation.packages), std::vector<std::string>{".lock"});
}

TEST_F(PackageDownload, FileNameOutsideThePackagesFolderIsRefused) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  // A parent-relative path, the parent itself and the lock file's own name are all refused before
  // any request is made.
  for (const char* name : {"../escaped.qpkg", "..", ".lock"}) {
    info.target.file_name = name;
    const Outcome out = run(server.url("/"));
    ASSERT_FALSE(out.result.has_value()) << name;
    EXPECT_EQ(out.result.error().kind, ErrorKind::Generic) << name;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(root / "escaped.qpkg"));
}

TEST_F(PackageDownload, LockHeldByAnotherProcessIsTriedThreeTimesMoreThenFails) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  fs::create_directories(installation.packages);
  LockHolder holder(installation.packages / ".lock");
  ASSERT_GT(holder.pid, 0);

  const auto start = std::chrono::steady_clock::now();
  const Outcome out = run(server.url("/"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.result.has_value());
  // Each attempt finds the lock taken and gives up at once; after the last attempt, the error is
  // reported as it came.
  EXPECT_EQ(update::error_text(out.result.error()), "IO error: Resource temporarily unavailable (os error 11)");
  // 333 + 666 + 1000 ms between the four attempts; the upper bound leaves a loaded
  // machine 3 s and still catches waits of whole seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(1999));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_TRUE(out.percents.empty());
  EXPECT_TRUE(server.requests().empty());

  // Once the other process lets go, the same download goes through.
  holder.let_go();
  const Outcome again = run(server.url("/"));
  ASSERT_TRUE(again.result.has_value()) << update::error_text(again.result.error());
  EXPECT_EQ(read_file(package()), body);
}

TEST_F(PackageDownload, LockLetGoDuringTheRetriesIsTaken) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  fs::create_directories(installation.packages);
  LockHolder holder(installation.packages / ".lock");
  ASSERT_GT(holder.pid, 0);
  std::thread release([&] {
    // Let go at 500 ms: the attempts at 0 and 333 ms fail, and the one at 999 ms succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder.let_go();
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = run(server.url("/"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the assertions, so the thread never outlives the holder it uses.
  release.join();
  ASSERT_TRUE(out.result.has_value()) << update::error_text(out.result.error());
  EXPECT_GE(waited, std::chrono::milliseconds(999));  // taken at the third attempt, after 333 + 666 ms
  EXPECT_EQ(read_file(package()), body);
}

TEST_F(PackageDownload, TwoDownloadsAtOnceFetchThePackageOnce) {
  LoopbackServer server([&](const HttpRequest&) { return http_answer(200, body); });
  Outcome first, second;
  std::thread other([&] { second = run(server.url("/")); });
  first = run(server.url("/"));
  other.join();
  ASSERT_TRUE(first.result.has_value()) << update::error_text(first.result.error());
  ASSERT_TRUE(second.result.has_value()) << update::error_text(second.result.error());
  EXPECT_EQ(server.requests().size(), 1u);
  // Exactly one run reports progress; the other fetches nothing, in line with the single request
  // the server saw.
  EXPECT_TRUE(first.percents.empty() != second.percents.empty());
  EXPECT_EQ(read_file(package()), body);
}

}  // namespace
