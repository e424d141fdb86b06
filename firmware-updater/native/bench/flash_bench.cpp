// Throughput of flash_device sending 64 MiB to a loopback receiver, next to
// `curl -F file=@...` posting the same file to the same receiver.
#include "bench_support.hpp"
#include "flash.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 64 shifted left by 20 is 67,108,864 bytes.
constexpr std::size_t kFirmwareSize = 64u << 20;
constexpr int kRounds = 5;

// Returns 0 when the head has no Content-Length, so serve_one then reads no body.
std::size_t find_content_length(const std::string& head) {
  std::string lower = head;
  // Lowercasing lets the header name match in any case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = lower.find("\r\ncontent-length:");
  // 17 is the length of "\r\ncontent-length:", so the substring starts at the value. stoull skips
  // the leading blanks and stops at the line's "\r".
  return at == std::string::npos ? 0 : std::stoull(lower.substr(at + 17));
}

// Reads one request, discards its body, answers 200 OK and waits for the client to close.
void serve_one(int fd) {
  // A 30 s receive timeout makes recv fail on a stalled client, so this connection ends instead of
  // blocking.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head = bench::read_head(fd);
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  // read_head may return bytes past the blank line, and these already count as body. For example,
  // a blank line at 96 in a 110-byte head gives 110 - 96 - 4 = 10 bytes seen.
  std::size_t body_seen = head.size() - head_end - 4;
  // Drops those body bytes so that the header searches below cannot match inside them.
  head.resize(head_end + 2);
  // A client that sent Expect: 100-continue waits for this interim answer before it sends the
  // body.
  if (head.find("100-continue") != std::string::npos) {
    const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(fd, go_on, sizeof go_on - 1, MSG_NOSIGNAL);
  }
  const std::size_t body_length = find_content_length(head);
  std::vector<char> buffer(1 << 20);
  // The body bytes are counted, not kept; the 1 MiB buffer is reused for every receive.
  while (body_seen < body_length) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // On a close or a timeout before the whole body has arrived, no answer is sent.
    if (n <= 0) return;
    body_seen += static_cast<std::size_t>(n);
  }
  const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
  // Drains until the client closes, so the connection ends on its side.
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
}

// The listener is declared before the thread, so it is open by the time the constructor starts the
// thread that uses it.
struct Receiver {
  bench::Listener listener = bench::listen_on_loopback();
  std::thread thread;

  // With no listening socket there is nothing to measure, so the process exits with 1.
  Receiver() {
    if (listener.fd < 0) {
      std::perror("receiver");
      std::exit(1);
    }
    thread = std::thread([this] { bench::serve(listener.fd, serve_one); });
  }
  // The shutdown makes the blocked accept in serve return, so the join does not hang. The
  // descriptor is closed only after the thread has ended.
  ~Receiver() {
    ::shutdown(listener.fd, SHUT_RDWR);  // wakes the accept
    thread.join();
    ::close(listener.fd);
  }
};

void report(const bench::Series& s) {
  const double mib = bench::mib(static_cast<double>(kFirmwareSize));
  // The throughput is the size over the seconds: 64 MiB in 0.5 s prints 128.0 MiB/s.
  std::printf("%-28s best %8.1f MiB/s   median %8.1f MiB/s   (%d rounds of %.0f MiB)\n", s.name.c_str(),
              mib / bench::best(s.seconds), mib / bench::median(s.seconds), static_cast<int>(s.seconds.size()), mib);
}

}  // namespace

int main() {
  // The process id in the name keeps runs started at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("flash-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "firmware.bin";
  {
    std::vector<char> bytes(kFirmwareSize);
    // The fixed seed writes the same bytes on every run.
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    // The buffer's 64 MiB is freed at the end of this block, before any round starts.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  Receiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.listener.port) + "/update";

  app_lib::AppState state;
  // flash_device sends the file that state.firmware_path names.
  state.firmware_path = file;
  app_lib::FlashOptions options;
  // Aims at the loopback receiver instead of the page's port 80.
  options.port = receiver.listener.port;
  // No pause after the 200, so a round times only the transfer and the answer.
  options.success_pause = std::chrono::milliseconds(0);

  const char* curl = "/usr/bin/curl";
  // curl is tried only at this fixed path; without it, the anchor rounds do nothing.
  const bool have_curl = ::access(curl, X_OK) == 0;
  // No curlrc (-q) and an empty environment: no proxy can send this past loopback.
  const std::string form = "file=@" + file.string();
  // curl is given no environment variables at all.
  char* no_environment[] = {nullptr};

  // Which of the two runs first alternates: on a virtual machine, memory that the host
  // has not backed yet costs whoever touches it first.
  bench::Series ours{"flash_device", {}}, theirs{"curl -F file=@firmware.bin", {}};
  // After the first failure, both round bodies return at once and main returns 1.
  bool failed = false;
  bench::interleave(
      kRounds,
      [&] {
        if (failed) return;
        const auto start = bench::Clock::now();
        const bool ok = flash_device("127.0.0.1", "/update", state, options).has_value();
        const double seconds = bench::seconds_since(start);
        if (!ok) {
          std::fprintf(stderr, "flash_device failed\n");
          failed = true;
          return;
        }
        ours.seconds.push_back(seconds);
      },
      [&] {
        if (failed || !have_curl) return;
        const bench::ToolRun run =
            bench::run_tool({curl, "-q", "-s", "-S", "--noproxy", "*", "-o", "/dev/null", "-F", form, url},
                            {.sample_memory = false, .environment = no_environment});
        // A failed curl run is dropped, so theirs may hold fewer rounds than ours.
        if (run.ok) theirs.seconds.push_back(run.seconds);
      });
  if (failed) return 1;

  // flash_device holds the whole file in fresh memory; what that alone costs here.
  bench::Series fresh{"(file into fresh memory)", {}};
  // Times reading the file into a newly allocated buffer, each round on its own, as the part of
  // flash_device's time that the read alone costs.
  for (int round = 0; round < kRounds; ++round) {
    const auto start = bench::Clock::now();
    {
      std::vector<char> buffer(kFirmwareSize);
      std::ifstream in(file, std::ios::binary);
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
    fresh.seconds.push_back(bench::seconds_since(start));
  }

  std::printf("\n");
  report(ours);
  if (!theirs.seconds.empty())
    report(theirs);
  else
    std::printf("curl -F file=@firmware.bin   not run (no %s or it failed)\n", curl);
  report(fresh);
  // Above 1 means flash_device was faster: curl at 0.55 s and ours at 0.50 s print 1.10.
  if (!theirs.seconds.empty()) {
    // Throughput ratio: curl's time over ours.
    std::printf("%-28s best %8.2f            median %8.2f            (anchor: at least 0.90)\n", "ratio to curl",
                bench::best(theirs.seconds) / bench::best(ours.seconds),
                bench::median(theirs.seconds) / bench::median(ours.seconds));
  }

  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(dir, ignored);
  return 0;
}
