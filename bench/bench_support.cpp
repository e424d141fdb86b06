/*
 * Implements the shared benchmark helpers: a temporary folder made by mkdtemp, a tool run through
 * posix_spawnp with its standard output sent to /dev/null, the round-by-round sum of series, the
 * table rows, and the GET answer of the loopback servers. When memory sampling is on, run_tool
 * polls the child's VmHWM from /proc while it runs. A ToolRun's ok stays false unless the child
 * was spawned and exited with 0.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

std::filesystem::path make_temp_folder(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable buffer,
  // which std::string::data() gives.
  std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return {};
  return name;
}

ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options) {
  // posix_spawnp takes non-const char*, so argv points into this copy, which must outlive the
  // spawn; the final nullptr ends the list.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected in the child; standard error stays shared with this process.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ToolRun run;
  pid_t pid = 0;
  // The clock starts before the spawn, so process start-up counts in the measured seconds.
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), options.environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "%s: not run (not on PATH?)\n", argv[0]);
    return run;
  }
  int status = 0;
  if (options.sample_memory) {
    // WNOHANG returns 0 while the child still runs; each pass rereads VmHWM, so peak_kib keeps the
    // last value read before the child ended.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
          if (std::sscanf(line, "VmHWM: %ld", &run.peak_kib) == 1) break;
        std::fclose(f);
      }
      ::usleep(2000);
    }
  } else {
    // Retries only when a signal interrupted the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  run.seconds = seconds_since(start);
  // A death by signal or a nonzero exit leaves ok false.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) std::fprintf(stderr, "%s failed (wait status %d)\n", argv[0], status);
  return run;
}

Series chain(std::string name, const std::vector<const Series*>& parts) {
  Series out{std::move(name), {}};
  // The first part sets the round count; every other part needs at least as many rounds. For
  // example, {1.0, 2.0} and {0.5, 0.5} give {1.5, 2.5}. No parts gives an empty series.
  for (std::size_t r = 0; !parts.empty() && r < parts[0]->seconds.size(); ++r) {
    double sum = 0;
    for (const Series* p : parts) sum += p->seconds[r];
    out.seconds.push_back(sum);
  }
  return out;
}

void print_heading(int rounds) {
  std::printf("%-46s %9s %9s   (%d interleaved rounds)\n", "", "median", "best", rounds);
}

void print_figure(const Series& s, const std::string& note) {
  std::printf("%-46s %7.3f s %7.3f s   %s\n", s.name.c_str(), median(s.seconds), best(s.seconds), note.c_str());
}

void print_anchor(const Series& anchor, const Series& figure, const std::string& note) {
  const double m = median(anchor.seconds), b = best(anchor.seconds);
  // Each ratio is the figure over the anchor: an anchor median of 2.0 s and a figure median of 2.4
  // s print 1.20x. A zero anchor value prints 0.
  std::printf("  %-44s %7.3f s %7.3f s   figure/anchor %.2fx median, %.2fx best%s%s\n", anchor.name.c_str(), m, b,
              m > 0 ? median(figure.seconds) / m : 0.0, b > 0 ? best(figure.seconds) / b : 0.0,
              note.empty() ? "" : "; ", note.c_str());
}

void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
}

void answer_get(int fd, std::uint64_t length, const std::function<void(int fd)>& send_body) {
  read_head(fd);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. After the write side is
  // shut down, the recv loop returns only once the client closes or the receive fails.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0) send_body(fd);
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace bench
