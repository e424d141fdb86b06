// Throughput and peak memory of download_firmware for a large body from loopback,
// next to `curl -o` fetching the same body. Prints figures; asserts nothing.
//
//   updater-download-bench [MiB, default 256] [rounds, default 3]
#include "download.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
double max_rss_mib(const rusage& ru) { return static_cast<double>(ru.ru_maxrss) / 1024.0; }

void report(const char* what, double seconds, std::size_t size, const std::string& peak) {
  std::printf("%-18s %8.3f s  %9.1f MiB/s  %s\n", what, seconds, mib(static_cast<double>(size)) / seconds,
              peak.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t size = size_mib << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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

  bool all_ok = true;
  for (int round = 0; round < rounds; ++round) {
    // download_firmware: the whole body in memory, then written to firmware.bin.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    app_lib::AppState state;
    const auto start = std::chrono::steady_clock::now();
    const auto result = app_lib::download_firmware(url, state);
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    if (!result || fs::file_size(folder / "firmware.bin") != size) {
      std::printf("download_firmware failed: %s\n", result ? "wrong size" : result.error().c_str());
    } else {
      char peak[128];
      std::snprintf(peak, sizeof peak, "peak RSS %.1f MiB (%.1f MiB before the call)", max_rss_mib(after),
                    max_rss_mib(before));
      report("download_firmware", ours, size, peak);
    }

    // curl -o: streams to the file.
    const std::string out = (folder / "curl.bin").string();
    std::vector<std::string> args = {"curl", "-sS", "--noproxy", "*", "-o", out, url};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = 0;
    const auto curl_start = std::chrono::steady_clock::now();
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argp.data(), environ) != 0) {
      std::printf("curl -o: not run (no curl on PATH)\n");
    } else {
      // wait4's ru_maxrss would count this process's memory (the spawn shares it until
      // exec), so sample the child's own high-water mark while it runs.
      long hwm_kib = 0;
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
          if (std::sscanf(line, "VmHWM: %ld", &hwm_kib) == 1) break;
        if (f) std::fclose(f);
        ::usleep(2000);
      }
      const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - curl_start).count();
      std::error_code ec;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out, ec) != size) {
        std::printf("curl -o failed (status %d)\n", status);
      } else {
        char peak[64];
        std::snprintf(peak, sizeof peak, "peak RSS %.1f MiB", static_cast<double>(hwm_kib) / 1024.0);
        report("curl -o", theirs, size, peak);
      }
    }
    all_ok = all_ok && result.has_value();
  }

  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(server.wake_fd, &one, sizeof one);
  server.thread.join();
  ::close(server.listen_fd);
  ::close(server.wake_fd);
  fs::remove_all(folder);
  return all_ok ? 0 : 1;
}
