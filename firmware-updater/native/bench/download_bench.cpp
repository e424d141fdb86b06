// Throughput and peak memory of download_firmware for a large body from loopback,
// next to `curl -o` fetching the same body. Prints figures; asserts nothing.
//
//   updater-download-bench [MiB, default 256] [rounds, default 5]
#include "bench_support.hpp"
#include "download.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t size = size_mib << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::signal(SIGPIPE, SIG_IGN);
  bench::clear_proxy_environment();

  const fs::path folder = bench::make_temp_folder("quvex-download-bench");
  if (folder.empty()) return 1;
  ::setenv("TMPDIR", folder.c_str(), 1);

  // Answers every GET with `size` bytes, sent from one 1 MiB buffer so the server adds
  // little to this process's memory.
  const bench::Listener listener = bench::listen_on_loopback();
  if (listener.fd < 0) {
    std::perror("server");
    return 1;
  }
  std::thread server([&] {
    const std::vector<char> block(1 << 20, 'f');
    bench::serve(listener.fd, [&](int fd) {
      bench::answer_get(fd, size, [&](int out) {
        for (std::size_t left = size; left > 0;) {
          const ssize_t sent = ::send(out, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
          if (sent <= 0) return;
          left -= static_cast<std::size_t>(sent);
        }
      });
    });
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/firmware.bin";
  std::printf("body: %zu MiB from %s\n", size_mib, url.c_str());
  const auto rate = [&](double seconds) { return seconds > 0 ? bench::mib(static_cast<double>(size)) / seconds : 0; };

  // Which of the two runs first alternates: on a virtual machine, memory that the host
  // has not backed yet costs whoever touches it first.
  bool all_ok = true;
  bench::Series ours{"download_firmware", {}}, theirs{"curl -o", {}};
  double worst_extra_mib = 0;
  int our_round = 0, curl_round = 0;
  const auto run_ours = [&] {
    ++our_round;
    // download_firmware: the whole body in memory, then written to firmware.bin.
    const long before_kib = status_kib("VmRSS:");
    reset_peak();
    app_lib::AppState state;
    const auto start = bench::Clock::now();
    const auto result = app_lib::download_firmware(url, state);
    const double seconds = bench::seconds_since(start);
    const double extra = bench::mib(static_cast<double>(status_kib("VmHWM:") - before_kib) * 1024.0) -
                         bench::mib(static_cast<double>(size));
    std::error_code ec;
    if (!result || fs::file_size(folder / "firmware.bin", ec) != size) {
      std::printf("download_firmware failed: %s\n", result ? "wrong size" : result.error().c_str());
      all_ok = false;
      return;
    }
    ours.seconds.push_back(seconds);
    worst_extra_mib = std::max(worst_extra_mib, extra);
    std::printf("round %d  download_firmware %9.1f MiB/s  peak %+.1f MiB beside the body\n", our_round, rate(seconds),
                extra);
  };
  const auto run_curl = [&] {
    ++curl_round;
    const fs::path out = folder / "curl.bin";
    const bench::ToolRun run =
        bench::run_tool({"curl", "-q", "-sS", "--noproxy", "*", "-o", out.string(), url}, {.sample_memory = false});
    std::error_code ec;
    if (!run.ok || fs::file_size(out, ec) != size) {
      std::printf("round %d  curl -o            failed or not on PATH\n", curl_round);
      return;
    }
    theirs.seconds.push_back(run.seconds);
    std::printf("round %d  curl -o           %9.1f MiB/s\n", curl_round, rate(run.seconds));
  };
  bench::interleave(rounds, run_ours, run_curl);

  const auto print = [&](const bench::Series& s) {
    std::printf("%-18s best %8.1f MiB/s  median %8.1f MiB/s\n", s.name.c_str(), rate(bench::best(s.seconds)),
                rate(bench::median(s.seconds)));
  };
  std::printf("\n");
  print(ours);
  print(theirs);
  if (!theirs.seconds.empty() && !ours.seconds.empty())
    std::printf("ratio to curl      best %8.2f        median %8.2f         (anchor: at least 0.90)\n",
                rate(bench::best(ours.seconds)) / rate(bench::best(theirs.seconds)),
                rate(bench::median(ours.seconds)) / rate(bench::median(theirs.seconds)));
  std::printf("peak memory        at most %+.1f MiB beside the body    (anchor: at most +30 MiB)\n", worst_extra_mib);

  ::shutdown(listener.fd, SHUT_RDWR);  // ends the server
  server.join();
  ::close(listener.fd);
  fs::remove_all(folder);
  return all_ok ? 0 : 1;
}
