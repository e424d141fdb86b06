// Throughput and peak memory of download_firmware for a large body from loopback,
// next to `curl -o` fetching the same body. Prints figures; asserts nothing.
//
//   updater-download-bench [MiB, default 256] [rounds, default 5]
#include "download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Answers every GET with `size` bytes, sent from one 1 MiB buffer so the server
// adds little to this process's memory.
struct BodyServer {
  int listen_fd = -1, wake_fd = -1;
  std::uint16_t port = 0;
  std::size_t size = 0;
  std::thread thread;
};

void serve(BodyServer& s) {
  const std::vector<char> block(1 << 20, 'f');
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.size) +
                                    "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, answer_head.data(), answer_head.size(), MSG_NOSIGNAL) > 0;
    for (std::size_t left = s.size; ok && left > 0;) {
      const std::size_t n = std::min(left, block.size());
      const ssize_t sent = ::send(fd, block.data(), n, MSG_NOSIGNAL);
      ok = sent > 0;
      if (ok) left -= static_cast<std::size_t>(sent);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// This process's resident set now and its peak since the last reset, in KiB.
long status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::strtol(line + std::strlen(field), nullptr, 10);
  if (f) std::fclose(f);
  return kib;
}

// Starts a new peak (VmHWM) from the present resident set.
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// curl -o streaming the body to a file; its throughput in MiB/s, or 0 when it failed.
double run_curl(const std::string& url, const fs::path& out, std::size_t size) {
  std::vector<std::string> args = {"curl", "-q", "-sS", "--noproxy", "*", "-o", out.string(), url};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argp.data(), environ) != 0) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out, ec) != size) return 0;
  return mib(static_cast<double>(size)) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t size = size_mib << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::signal(SIGPIPE, SIG_IGN);
  // Loopback only: no proxy from the environment may take the traffic elsewhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);

  std::string folder_template = (fs::temp_directory_path() / "quvex-download-bench-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return 1;
  const fs::path folder = folder_template;
  ::setenv("TMPDIR", folder.c_str(), 1);

  BodyServer server;
  server.size = size;
  server.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(server.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(server.listen_fd, 4) != 0 ||
      ::getsockname(server.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("server");
    return 1;
  }
  server.port = ntohs(sa.sin_port);
  server.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  server.thread = std::thread([&] { serve(server); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/firmware.bin";
  std::printf("body: %zu MiB from %s\n", size_mib, url.c_str());

  // Which of the two runs first alternates: on a virtual machine, memory that the host
  // has not backed yet costs whoever touches it first.
  bool all_ok = true;
  std::vector<double> ours, theirs;
  double worst_extra_mib = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        // download_firmware: the whole body in memory, then written to firmware.bin.
        const long before_kib = status_kib("VmRSS:");
        reset_peak();
        app_lib::AppState state;
        const auto start = std::chrono::steady_clock::now();
        const auto result = app_lib::download_firmware(url, state);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double extra = mib(static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024.0) -
                             mib(static_cast<double>(size));
        std::error_code ec;
        if (!result || fs::file_size(folder / "firmware.bin", ec) != size) {
          std::printf("download_firmware failed: %s\n", result ? "wrong size" : result.error().c_str());
          all_ok = false;
          continue;
        }
        ours.push_back(mib(static_cast<double>(size)) / seconds);
        worst_extra_mib = std::max(worst_extra_mib, extra);
        std::printf("round %d  download_firmware %9.1f MiB/s  peak %+.1f MiB beside the body\n", round + 1,
                    ours.back(), extra);
      } else {
        const double rate = run_curl(url, folder / "curl.bin", size);
        if (rate == 0) {
          std::printf("round %d  curl -o            failed or not on PATH\n", round + 1);
          continue;
        }
        theirs.push_back(rate);
        std::printf("round %d  curl -o           %9.1f MiB/s\n", round + 1, rate);
      }
    }
  }

  std::printf("\n%-18s best %8.1f MiB/s  median %8.1f MiB/s\n", "download_firmware", best(ours), median(ours));
  std::printf("%-18s best %8.1f MiB/s  median %8.1f MiB/s\n", "curl -o", best(theirs), median(theirs));
  if (!theirs.empty() && !ours.empty())
    std::printf("ratio to curl      best %8.2f        median %8.2f         (anchor: at least 0.90)\n",
                best(ours) / best(theirs), median(ours) / median(theirs));
  std::printf("peak memory        at most %+.1f MiB beside the body    (anchor: at most +30 MiB)\n", worst_extra_mib);

  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(server.wake_fd, &one, sizeof one);
  server.thread.join();
  ::close(server.listen_fd);
  ::close(server.wake_fd);
  fs::remove_all(folder);
  return all_ok ? 0 : 1;
}
