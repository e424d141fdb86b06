// Throughput of flash_device sending 64 MiB to a loopback receiver, next to
// `curl -F file=@...` posting the same file to the same receiver.
#include "flash.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFirmwareSize = 64u << 20;
constexpr int kRounds = 5;

std::size_t find_content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoull(lower.substr(at + 17));
}

// Reads one request, discards its body, answers 200 OK and waits for the client to close.
void serve_one(int fd) {
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::size_t head_end = std::string::npos;
  std::size_t body_seen = 0;
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(n));
    head_end = head.find("\r\n\r\n");
  }
  body_seen = head.size() - head_end - 4;
  head.resize(head_end + 2);
  if (head.find("100-continue") != std::string::npos) {
    const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(fd, go_on, sizeof go_on - 1, MSG_NOSIGNAL);
  }
  const std::size_t body_length = find_content_length(head);
  while (body_seen < body_length) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    body_seen += static_cast<std::size_t>(n);
  }
  const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
}

struct Receiver {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;

  Receiver() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 8) != 0) {
      std::perror("receiver");
      std::exit(1);
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // shut down
        serve_one(fd);
        ::close(fd);
      }
    });
  }
  ~Receiver() {
    ::shutdown(listener, SHUT_RDWR);  // wakes the accept
    thread.join();
    ::close(listener);
  }
};

double seconds_of(const std::function<bool()>& run, bool& ok) {
  const auto start = Clock::now();
  ok = run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const double mib = static_cast<double>(kFirmwareSize) / (1 << 20);
  std::printf("%-28s best %8.1f MiB/s   median %8.1f MiB/s   (%d rounds of %.0f MiB)\n", name, mib / times.front(),
              mib / times[times.size() / 2], static_cast<int>(times.size()), mib);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("flash-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "firmware.bin";
  {
    std::vector<char> bytes(kFirmwareSize);
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  Receiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port) + "/update";

  app_lib::AppState state;
  state.firmware_path = file;
  app_lib::FlashOptions options;
  options.port = receiver.port;
  options.success_pause = std::chrono::milliseconds(0);

  const char* curl = "/usr/bin/curl";
  const bool have_curl = ::access(curl, X_OK) == 0;
  // No curlrc (-q) and an empty environment: no proxy can send this past loopback.
  const std::string form = "file=@" + file.string();
  std::vector<std::string> args = {"curl", "-q", "-s", "-S", "--noproxy", "*", "-o", "/dev/null", "-F", form, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const auto run_curl = [&] {
    pid_t pid = 0;
    if (::posix_spawn(&pid, curl, nullptr, nullptr, argv.data(), envp) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  // Which of the two runs first alternates: on a virtual machine, memory that the host
  // has not backed yet costs whoever touches it first.
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      bool ok = false;
      if ((turn == 0) == (round % 2 == 0)) {
        const double t =
            seconds_of([&] { return flash_device("127.0.0.1", "/update", state, options).has_value(); }, ok);
        if (!ok) {
          std::fprintf(stderr, "flash_device failed\n");
          return 1;
        }
        ours.push_back(t);
      } else if (have_curl) {
        const double t = seconds_of(run_curl, ok);
        if (!ok) std::fprintf(stderr, "curl failed\n");
        else theirs.push_back(t);
      }
    }
  }

  // flash_device holds the whole file in fresh memory; what that alone costs here.
  std::vector<double> fresh;
  for (int round = 0; round < kRounds; ++round) {
    bool ok = false;
    fresh.push_back(seconds_of(
        [&] {
          std::vector<char> buffer(kFirmwareSize);
          std::ifstream in(file, std::ios::binary);
          return static_cast<bool>(in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())));
        },
        ok));
  }

  std::printf("\n");
  report("flash_device", ours);
  if (!theirs.empty())
    report("curl -F file=@firmware.bin", theirs);
  else
    std::printf("curl -F file=@firmware.bin   not run (no %s or it failed)\n", curl);
  report("(file into fresh memory)", fresh);
  if (!theirs.empty()) {
    // Throughput ratio: curl's time over ours.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("%-28s best %8.2f            median %8.2f            (anchor: at least 0.90)\n", "ratio to curl",
                theirs.front() / ours.front(), theirs[theirs.size() / 2] / ours[ours.size() / 2]);
  }

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
