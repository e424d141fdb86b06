// flash_device against fake glasses: a receiver thread on a loopback port of its own.
#include "flash.hpp"

#include "form_boundary_check.hpp"
#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <shell/base.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace app_lib;
using shell::decode_utf8_lossy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Results as text, so that a failing check shows them readably.
std::string shown(const CommandResult& result) { return result ? "success: " + *result : "error: " + result.error(); }
std::string error(const std::string& text) { return "error: " + text; }

const std::string kSuccess = "success: Flash successful! The device is now rebooting.";
const std::string kNoSuccess = error("Flash failed. No success response received. Response: ");

struct Socket {
  int fd = -1;
  explicit Socket(int value = -1) : fd(value) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

void set_receive_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// A socket bound to an ephemeral loopback port; listening unless told otherwise.
std::pair<Socket, std::uint16_t> bind_loopback(int family, bool listening, int receive_buffer = 0) {
  const loopback::Listener bound =
      loopback::listen_on_loopback({.family = family, .listening = listening, .receive_buffer = receive_buffer});
  return {Socket(bound.fd), bound.fd < 0 ? std::uint16_t{0} : bound.port};
}

bool has_pending_connection(int listener) {
  pollfd waiting{listener, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

// The request as far as its head's Content-Length says, after what was read already.
std::string read_request(int fd, std::string request = {}) {
  char buffer[65536];
  std::size_t wanted = std::string::npos;
  for (;;) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      const std::string_view name = "\r\nContent-Length: ";
      const std::size_t at = request.find(name);
      if (at == std::string::npos || at > head_end) break;
      wanted = head_end + 4 + std::stoull(request.substr(at + name.size()));
    }
    if (request.size() >= wanted) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

// Byte by byte up to the end of the part prefix, so that nothing of the file is taken.
std::string read_head_and_prefix(int fd) {
  std::string bytes;
  char byte;
  while (bytes.find("octet-stream\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) bytes += byte;
  return bytes;
}

// Reads until the updater closes; false when it does not within the socket's time-out.
bool wait_for_close(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

void interrupt(pthread_t thread) {
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(30ms);
    ::pthread_kill(thread, SIGUSR1);
  }
}

// What one connection of the fake glasses does.
struct Behaviour {
  enum class Read { whole_request, head_then_reset, nothing_until_released, with_signals };
  Read read = Read::whole_request;
  pthread_t signalled{};  // with_signals: interrupted while it sends and while it waits
  std::vector<std::string> answer;  // sent piece by piece
  std::chrono::milliseconds gap{0};
  bool close_after_answer = false;  // else wait for the updater to close
};

Behaviour answer_then_wait(std::vector<std::string> answer, std::chrono::milliseconds gap = 0ms) {
  Behaviour b;
  b.answer = std::move(answer);
  b.gap = gap;
  return b;
}

Behaviour answer_then_close(std::vector<std::string> answer, std::chrono::milliseconds gap = 0ms) {
  Behaviour b = answer_then_wait(std::move(answer), gap);
  b.close_after_answer = true;
  return b;
}

Behaviour reading(Behaviour::Read read) {
  Behaviour b;
  b.read = read;
  return b;
}

struct Seen {
  std::string request;
  bool closed_by_updater = false;
  std::chrono::steady_clock::duration open_after_answer{};
};

// Fake glasses: serves one connection per behaviour, in turn, on a thread of its own.
struct FakeGlasses {
  Socket listener;
  std::uint16_t port = 0;
  std::vector<Behaviour> behaviours;
  std::vector<Seen> seen;
  std::promise<void> release;
  std::thread thread;

  explicit FakeGlasses(std::vector<Behaviour> connections, int family = AF_INET, int receive_buffer = 0)
      : behaviours(std::move(connections)), seen(behaviours.size()) {
    auto [s, p] = bind_loopback(family, true, receive_buffer);
    listener.fd = std::exchange(s.fd, -1);
    port = p;
    if (listener.fd < 0) return;
    set_receive_timeout(listener.fd, 10s);  // bounds accept too
    thread = std::thread([this, released = release.get_future().share()] { serve(released); });
  }

  void serve(const std::shared_future<void>& released) {
    for (std::size_t i = 0; i < behaviours.size(); ++i) {
      Socket connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.fd < 0) return;
      set_receive_timeout(connection.fd, 10s);
      const int one = 1;
      ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const Behaviour& b = behaviours[i];
      Seen& s = seen[i];
      if (b.read == Behaviour::Read::head_then_reset) {
        s.request = read_head_and_prefix(connection.fd);
        const linger reset{1, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        continue;
      }
      if (b.read == Behaviour::Read::with_signals) {
        s.request = read_head_and_prefix(connection.fd);
        interrupt(b.signalled);  // the sender is blocked on a full window now
        s.request = read_request(connection.fd, s.request);
        interrupt(b.signalled);  // and now waits for the answer
      } else if (b.read == Behaviour::Read::nothing_until_released) {
        released.wait();
      } else {
        s.request = read_request(connection.fd);
      }
      // Stamped before the last piece leaves: the updater's pause cannot begin earlier,
      // so the measured hold never falls under it however late this thread runs again.
      auto answered = std::chrono::steady_clock::now();
      for (const auto& piece : b.answer) {
        std::this_thread::sleep_for(b.gap);
        answered = std::chrono::steady_clock::now();
        ::send(connection.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
      if (b.close_after_answer) continue;
      s.closed_by_updater = wait_for_close(connection.fd);
      s.open_after_answer = std::chrono::steady_clock::now() - answered;
    }
  }

  // Lets a stalled receiver go on and waits for the thread; `seen` is complete afterwards.
  void finish() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
    if (thread.joinable()) thread.join();
  }
  ~FakeGlasses() { finish(); }
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "flash-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string test_bytes(std::size_t size) {
  // Bytes that look like the multipart framing too, so nothing can rely on their absence.
  std::mt19937 random(static_cast<std::uint32_t>(size));
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() % 4 == 0 ? "\r\n-"[random() % 3] : random());
  return bytes;
}

// An AppState that holds a firmware file with `content`.
struct Firmware {
  TempDir dir;
  AppState state;
  fs::path path;
  explicit Firmware(const std::string& content) : path(dir.path / "firmware.bin") {
    std::ofstream(path, std::ios::binary) << content;
    state.firmware_path = path;
  }
};

FlashOptions quick(std::uint16_t port) {
  FlashOptions options;
  options.port = port;
  options.io_timeout = 5s;
  options.success_pause = 0ms;
  return options;
}

std::string boundary_of(const std::string& request) {
  const std::string_view name = "; boundary=";
  const std::size_t at = request.find(name);
  if (at == std::string::npos) return {};
  const std::string boundary = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
  return is_form_boundary(boundary) ? boundary : std::string();
}

// The request as the glasses must see it, written out independently of the code under test.
std::string expected_request(const std::string& endpoint, const std::string& host, const std::string& boundary,
                             const std::string& firmware) {
  return "POST " + endpoint + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
         std::to_string(firmware.size() + 200) + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nConnection: close\r\n\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"firmware.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         firmware + "\r\n--" + boundary + "--\r\n";
}

// Runs `body` on a thread in a new network namespace of its own (only loopback, up),
// optionally with its own /etc/hosts; nothing in it can reach another host.
bool run_in_private_network(const std::function<void()>& body, const std::optional<fs::path>& hosts = {}) {
  bool ready = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (hosts && ::mount(hosts->c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return;
    Socket control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    if (::ioctl(control.fd, SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.fd, SIOCSIFFLAGS, &request) != 0) return;
    ready = true;
    body();
  }).join();
  return ready;
}

TEST(FlashDevice, SendsTheWholeRequestInOrderForEverySize) {
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    const std::string content = test_bytes(size);
    Firmware firmware(content);
    FakeGlasses glasses({answer_then_wait({"HTTP/1.1 200 OK\r\n\r\n"})});
    const auto result = flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port));
    glasses.finish();
    EXPECT_EQ(shown(result), kSuccess);
    const std::string& request = glasses.seen[0].request;
    const std::string boundary = boundary_of(request);
    ASSERT_FALSE(boundary.empty()) << request.substr(0, 300);
    EXPECT_TRUE(request == expected_request("/update", "127.0.0.1", boundary, content));
    EXPECT_TRUE(glasses.seen[0].closed_by_updater);
    // The stored file is left as it was.
    EXPECT_EQ(firmware.state.firmware_path, firmware.path);
    EXPECT_EQ(fs::file_size(firmware.path), size);
  }
}

TEST(FlashDevice, WaitsWithTheConnectionOpenAfterSuccessAndPrintsItsLines) {
  Firmware firmware("HELLO");
  // One byte per read, and nothing after the "K": success must not wait for more.
  std::vector<std::string> bytes;
  for (const char c : std::string("HTTP/1.1 200 OK")) bytes.emplace_back(1, c);
  FakeGlasses glasses({answer_then_wait(bytes, 5ms)});
  FlashOptions options = quick(glasses.port);
  options.io_timeout = 3s;
  options.success_pause = 300ms;

  testing::internal::CaptureStdout();
  const auto result = flash_device("127.0.0.1", "/update", firmware.state, options);
  const std::string printed = testing::internal::GetCapturedStdout();
  glasses.finish();

  EXPECT_EQ(shown(result), kSuccess);
  EXPECT_EQ(printed, "Starting flash process for device at 127.0.0.1\n"
                     "Connecting to 127.0.0.1:" + std::to_string(glasses.port) + "...\n"
                     "Finished sending data. Waiting for response...\n"
                     "Device reported success (200 OK).\n");
  EXPECT_TRUE(glasses.seen[0].closed_by_updater);
  EXPECT_GE(glasses.seen[0].open_after_answer, 300ms);
}

TEST(FlashDevice, JudgesTheAnswer) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    bool close_after_answer;
    std::string result;
  };
  const Case cases[] = {
      {"200 OK only in the body of a 500", {"HTTP/1.1 500 Internal Server Error\r\n\r\nstored: 200 OK"}, false, kSuccess},
      {"200 OK split over reads", {"HTTP/1.1 20", "0 O", "K\r\n"}, false, kSuccess},
      {"invalid bytes before 200 OK", {"\xFF\xC0HTTP/1.1 200 OK\r\n"}, false, kSuccess},
      {"404 then close",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       true,
       kNoSuccess + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"close with no answer", {}, true, kNoSuccess},
      {"invalid UTF-8 then close",
       {"HTTP/1.1 400 B\xE2\x82", "(\xFF"},
       true,
       kNoSuccess + "HTTP/1.1 400 B" + R + "(" + R},
      {"a character split over reads decodes whole", {"\xC3", "\xA9"}, true, kNoSuccess + "\xC3\xA9"},
      {"other letter case then close", {"HTTP/1.1 200 Ok\r\n"}, true, kNoSuccess + "HTTP/1.1 200 Ok\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware firmware(test_bytes(1000));
    FakeGlasses glasses({c.close_after_answer ? answer_then_close(c.answer, 20ms) : answer_then_wait(c.answer, 20ms)});
    EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port))), c.result);
    glasses.finish();
    if (!c.close_after_answer) {
      EXPECT_TRUE(glasses.seen[0].closed_by_updater);
    }
  }
}

TEST(FlashDevice, AFloodOfJunkIsJudgedInOnePassAndQuotedInShort) {
  // 4 MiB without "200 OK", full of near misses and broken UTF-8 that straddle reads.
  const std::string piece = "HTTP/1.1 200 O\xFF" "K 200 Ok \xE2\x82 200  OK 20\xC3";
  std::string junk;
  while (junk.size() < (4u << 20)) junk += piece;
  Firmware firmware("HELLO");
  FakeGlasses glasses({answer_then_close({junk})});
  const auto started = std::chrono::steady_clock::now();
  const auto result = flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port));
  const auto took = std::chrono::steady_clock::now() - started;
  glasses.finish();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error() == "Flash failed. No success response received. Response: " +
                                    decode_utf8_lossy(junk.substr(0, kAnswerExcerpt)));
  // Decoding and searching the whole answer after every 1 KiB read took minutes; the
  // bound leaves a loaded machine under the sanitizers room.
  EXPECT_LT(took, 30s);
}

TEST(FlashDevice, GlassesThatNeverAnswerEndWithTheReceiveTimeout) {
  Firmware firmware("HELLO");
  FakeGlasses glasses({answer_then_wait({})});
  FlashOptions options = quick(glasses.port);
  options.io_timeout = 300ms;
  EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, options)),
            error("Error reading response: Connection timed out (os error 110)"));
  glasses.finish();
  EXPECT_TRUE(glasses.seen[0].closed_by_updater);
}

TEST(FlashDevice, AFailedSendEndsTheUploadAndClosesTheConnection) {
  // Big enough that the pieces cannot all vanish into socket buffers.
  const std::string content = test_bytes(16u << 20);
  {
    SCOPED_TRACE("receiver stops reading");
    Firmware firmware(content);
    FakeGlasses glasses({reading(Behaviour::Read::nothing_until_released)}, AF_INET, 4096);
    FlashOptions options = quick(glasses.port);
    options.io_timeout = 300ms;
    EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, options)),
              error("Failed to write file chunk: Connection timed out (os error 110)"));
    glasses.finish();
    EXPECT_TRUE(glasses.seen[0].closed_by_updater);
  }
  {
    SCOPED_TRACE("receiver resets the connection");
    Firmware firmware(content);
    FakeGlasses glasses({reading(Behaviour::Read::head_then_reset)}, AF_INET, 4096);
    // The error of the reset, never a SIGPIPE that would end the process.
    const auto result = flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port));
    glasses.finish();
    ASSERT_FALSE(result) << *result;
    EXPECT_TRUE(result.error() == "Failed to write file chunk: Connection reset by peer (os error 104)" ||
                result.error() == "Failed to write file chunk: Broken pipe (os error 32)")
        << result.error();
  }
}

TEST(FlashDevice, SignalsInterruptNeitherSendingNorWaiting) {
  // Even with SA_RESTART, a signal breaks socket calls that have time-outs (EINTR).
  static std::atomic<int> delivered{0};
  struct sigaction action {}, previous{};
  action.sa_handler = [](int) { delivered.fetch_add(1); };
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string content = test_bytes(16u << 20);
  Firmware firmware(content);
  Behaviour interrupting = reading(Behaviour::Read::with_signals);
  interrupting.signalled = ::pthread_self();
  interrupting.answer = {"HTTP/1.1 200 OK\r\n"};
  FakeGlasses glasses({interrupting}, AF_INET, 4096);
  EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port))), kSuccess);
  glasses.finish();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(delivered.load(), 0);  // standard signals may merge, so not all six count
  const std::string boundary = boundary_of(glasses.seen[0].request);
  EXPECT_TRUE(glasses.seen[0].request == expected_request("/update", "127.0.0.1", boundary, content));
}

TEST(FlashDevice, ASecondCallAfterAFailureSendsTheSameFileWithANewBoundary) {
  const std::string content = test_bytes(70000);
  Firmware firmware(content);
  FakeGlasses glasses({answer_then_close({}), answer_then_wait({"HTTP/1.1 200 OK\r\n"})});
  EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port))), kNoSuccess);
  EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(glasses.port))), kSuccess);
  glasses.finish();
  const std::string first = boundary_of(glasses.seen[0].request);
  const std::string second = boundary_of(glasses.seen[1].request);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(glasses.seen[0].request == expected_request("/update", "127.0.0.1", first, content));
  EXPECT_TRUE(glasses.seen[1].request == expected_request("/update", "127.0.0.1", second, content));
}

TEST(FlashDevice, FailsBeforeTheNetworkWithoutAUsableFile) {
  auto [listener, port] = bind_loopback(AF_INET, true);
  ASSERT_GE(listener.fd, 0);
  struct Case {
    const char* name;
    std::function<void(Firmware&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      // A firmware.bin of an earlier run does not count; only this run's download does.
      {"no download yet", [](Firmware& f) { f.state.firmware_path.reset(); }, "No firmware has been downloaded."},
      {"file deleted since", [](Firmware& f) { fs::remove(f.path); },
       "Failed to read firmware file: No such file or directory (os error 2)"},
      {"a folder in place of the file", [](Firmware& f) { fs::remove(f.path), fs::create_directory(f.path); },
       "Failed to read firmware file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Firmware firmware("HELLO");
    c.prepare(firmware);
    testing::internal::CaptureStdout();
    EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(port))), error(c.error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting flash process for device at 127.0.0.1\n");
    EXPECT_FALSE(has_pending_connection(listener.fd));
  }
}

TEST(FlashDevice, ConnectFailures) {
  Firmware firmware("HELLO");
  {
    SCOPED_TRACE("nothing listening");
    auto [bound, port] = bind_loopback(AF_INET, false);
    ASSERT_GE(bound.fd, 0);
    EXPECT_EQ(shown(flash_device("127.0.0.1", "/update", firmware.state, quick(port))),
              error("Failed to connect to device: Connection refused (os error 111)"));
  }
  {
    // Cut at the NUL, the text would name the listening host.
    SCOPED_TRACE("NUL byte in the address");
    auto [listener, port] = bind_loopback(AF_INET, true);
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(shown(flash_device(std::string("127.0.0.1\0x", 11), "/update", firmware.state, quick(port))),
              error("Failed to connect to device: nul byte found in provided data"));
    EXPECT_FALSE(has_pending_connection(listener.fd));
  }
}

TEST(FlashDevice, AnAddressWithItsOwnPortFailsInNameResolution) {
  Firmware firmware("HELLO");
  const auto attempt = [&] {
    auto [listener, port] = bind_loopback(AF_INET, true);
    ASSERT_GE(listener.fd, 0);
    // "127.0.0.1:8080:<port>": the part before the last colon is no host name.
    EXPECT_EQ(shown(flash_device("127.0.0.1:8080", "/update", firmware.state, quick(port))),
              error("Failed to connect to device: Name or service not known"));
    EXPECT_FALSE(has_pending_connection(listener.fd));
  };
  // The resolver rejects such a name itself, without a query; the private network
  // makes sure of it where the system allows one.
  if (!run_in_private_network(attempt)) attempt();
}

TEST(FlashDevice, ReachesTheGlassesThroughEachKindOfAddress) {
  TempDir dir;
  const fs::path hosts = dir.path / "hosts";
  // Listed first, ::1 is refused (the receiver is on IPv4 only) and the next address is tried.
  std::ofstream(hosts) << "::1 quvex-glasses\n127.0.0.1 quvex-glasses\n";
  const std::string content = test_bytes(100);
  const bool isolated = run_in_private_network(
      [&] {
        struct Case {
          std::string ip;
          int family;
        };
        for (const Case& c : {Case{"[::1]", AF_INET6}, Case{"::1", AF_INET6}, Case{"quvex-glasses", AF_INET}}) {
          SCOPED_TRACE(c.ip);
          Firmware firmware(content);
          FakeGlasses glasses({answer_then_wait({"HTTP/1.1 200 OK\r\n"})}, c.family);
          if (glasses.listener.fd < 0) {
            ADD_FAILURE() << "no loopback for this family";
            continue;
          }
          EXPECT_EQ(shown(flash_device(c.ip, "/update", firmware.state, quick(glasses.port))), kSuccess);
          glasses.finish();
          EXPECT_EQ(boundary_of(glasses.seen[0].request).size(), 38u);
          EXPECT_NE(glasses.seen[0].request.find("\r\nHost: " + c.ip + "\r\n"), std::string::npos);
        }
      },
      hosts);
  if (!isolated) GTEST_SKIP() << "no private network namespace here";
}

}  // namespace
