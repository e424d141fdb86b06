// flash_device against fake glasses at its bounds: an answer that never ends, and a
// receiver that takes the upload slowly for far longer than the send time-out.
#include "flash.hpp"

#include "loopback_server.hpp"

#include <gtest/gtest.h>
#include <shell/base.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kNoSuccess = "Flash failed. No success response received. Response: ";

std::string shown(const CommandResult& result) { return result ? "success: " + *result : "error: " + result.error(); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void set_timeouts(int fd, std::chrono::seconds timeout) {
  const timeval value{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// The request up to the end of its body, `chunk` bytes per read with `pace` before each
// but the reads of its last `unpaced` bytes.
std::string read_request(int fd, std::size_t chunk, std::chrono::milliseconds pace, std::size_t unpaced = 0) {
  std::string request;
  std::string buffer(chunk, '\0');
  std::size_t wanted = std::string::npos;
  while (request.size() < wanted) {
    if (wanted == std::string::npos || wanted - request.size() > unpaced) std::this_thread::sleep_for(pace);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    request.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t head_end = request.find("\r\n\r\n");
    const std::size_t length_at = request.find("Content-Length: ");
    if (wanted == std::string::npos && head_end != std::string::npos && length_at < head_end)
      wanted = head_end + 4 + std::stoull(request.substr(length_at + 16));
  }
  return request;
}

// Reads until the updater closes (a reset, when it left some of the answer unread);
// false when it does not within the socket's time-out.
bool wait_for_close(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Fake glasses on a loopback port of their own: one connection, handed to `serve` on a
// thread. A small receive buffer keeps the window toward them small.
struct Glasses {
  Fd listener;
  std::uint16_t port = 0;
  std::thread thread;

  explicit Glasses(std::function<void(int)> serve, int receive_buffer = 0) {
    const loopback::Listener bound = loopback::listen_on_loopback({.receive_buffer = receive_buffer});
    listener.fd = bound.fd;
    port = bound.port;
    if (listener.fd < 0) return;
    set_timeouts(listener.fd, 30s);  // bounds accept too
    thread = std::thread([this, serve = std::move(serve)] {
      Fd connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.fd < 0) return;
      set_timeouts(connection.fd, 30s);
      serve(connection.fd);
    });
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
  ~Glasses() { finish(); }
};

// An AppState that holds a firmware file with `content`.
struct Firmware {
  fs::path dir;
  AppState state;
  explicit Firmware(const std::string& content) {
    std::string pattern = (fs::temp_directory_path() / "flash-limits-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "firmware.bin", std::ios::binary) << content;
    state.firmware_path = dir / "firmware.bin";
  }
  ~Firmware() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

FlashOptions options_for(std::uint16_t port, std::chrono::milliseconds io_timeout) {
  FlashOptions options;
  options.port = port;
  options.io_timeout = io_timeout;
  options.success_pause = 0ms;
  return options;
}

TEST(FlashAnswerLimit, AnEndlessAnswerWithout200OkEndsWithAShortExcerpt) {
  // Near misses and broken UTF-8 that straddle reads, sent for as long as anyone reads.
  const std::string piece = "HTTP/1.1 200 O\xFF" "K 200 Ok \xE2\x82 200  OK 20\xC3";
  std::string junk;
  while (junk.size() < 65536) junk += piece;
  std::atomic<std::uint64_t> sent{0};
  Glasses glasses([&](int fd) {
    read_request(fd, 65536, 0ms);
    for (;;) {
      const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the updater has closed
      sent += static_cast<std::uint64_t>(n);
    }
  });
  Firmware firmware("HELLO");
  const auto result = flash_device("127.0.0.1", "/update", firmware.state, options_for(glasses.port, 10s));
  glasses.finish();
  ASSERT_FALSE(result);
  // The answer's first bytes, never the whole of what arrived.
  EXPECT_TRUE(result.error() == kNoSuccess + shell::decode_utf8_lossy(junk.substr(0, kAnswerExcerpt)))
      << result.error().size() << " bytes of text";
  EXPECT_GE(sent.load(), kAnswerLimit);
}

TEST(FlashAnswerLimit, OnlyTheAnswersFirstMebibyteCounts) {
  const std::string ok = "200 OK";
  struct Case {
    const char* name;
    std::size_t before;
    bool success;
  };
  const Case cases[] = {
      {"200 OK ends at the limit", kAnswerLimit - ok.size(), true},
      {"200 OK ends one byte past the limit", kAnswerLimit - ok.size() + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = std::string(c.before, 'x') + ok;
    bool closed = false;
    // The glasses keep the connection open: the limit alone ends the wait.
    Glasses glasses([&](int fd) {
      read_request(fd, 65536, 0ms);
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      closed = wait_for_close(fd);
    });
    Firmware firmware("HELLO");
    const auto result = flash_device("127.0.0.1", "/update", firmware.state, options_for(glasses.port, 10s));
    glasses.finish();
    EXPECT_EQ(shown(result), c.success ? "success: Flash successful! The device is now rebooting."
                                       : "error: " + kNoSuccess + std::string(kAnswerExcerpt, 'x'));
    EXPECT_TRUE(closed);
  }
}

// Runs `body` on a thread in a network namespace of its own (loopback only, up) where a
// socket queues at most 256 KiB for sending: loopback's own limit of megabytes would
// take a slow reader minutes to work through. False where no namespace can be had.
bool with_small_send_queues(const std::function<void()>& body) {
  bool ready = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    if (::ioctl(control.fd, SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.fd, SIOCSIFFLAGS, &request) != 0) return;
    // /proc/sys/net shows the namespace of the thread that opens it.
    if (!(std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 262144\n")) return;
    ready = true;
    body();
  }).join();
  return ready;
}

TEST(FlashSendTimeout, ASlowButSteadyReaderGetsTheWholeUpload) {
  // 1 KiB every 10 ms behind a 4 KiB window: the upload takes many send time-outs, and a
  // blocked send would wait several of them for room in the updater's socket.
  const std::chrono::milliseconds timeout = 300ms;
  std::string content(512 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const auto upload = [&] {
    std::string request;
    std::chrono::steady_clock::duration took{};
    Glasses glasses(
        [&](int fd) {
          const auto started = std::chrono::steady_clock::now();
          // What the receive buffer holds at the end is read at once, so that the answer
          // follows the drain of the updater's queue within its receive time-out.
          request = read_request(fd, 1024, 10ms, 16384);
          took = std::chrono::steady_clock::now() - started;
          ::send(fd, "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL);
          wait_for_close(fd);
        },
        4096);
    Firmware firmware(content);
    const auto result = flash_device("127.0.0.1", "/update", firmware.state, options_for(glasses.port, timeout));
    glasses.finish();
    EXPECT_EQ(shown(result), "success: Flash successful! The device is now rebooting.");
    const std::size_t body_at = request.find("octet-stream\r\n\r\n") + 16;
    ASSERT_GT(body_at, 16u);
    EXPECT_EQ(request.size(), body_at + content.size() + 46);
    EXPECT_TRUE(request.compare(body_at, content.size(), content) == 0);
    // Else the socket buffers took it all at once and nothing here was slow.
    EXPECT_GT(took, 4 * timeout);
  };
  if (!with_small_send_queues(upload)) upload();
}

}  // namespace
