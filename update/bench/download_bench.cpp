// Time and peak memory of download_updates for a large package from loopback, beside
// the tools that do its work: `curl -o` alone (the bare tool), the slower of `curl -o`
// and `sha256sum` (what the download waits for when it hashes while it receives) and
// `curl -o`, `sha256sum` and `sync FILE` one after another (the same work as a tool
// chain). Rounds interleave the download and the tools, alternating which goes first.
// Prints figures; asserts nothing.
//
//   update-bench-download-bench [MiB, default 256] [rounds, default 5]
#include "bench_support.hpp"

#include <update/update.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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

namespace {

namespace fs = std::filesystem;

// Writes `size` bytes of noise to `path` and returns their SHA-256 in hex.
std::string make_package(const fs::path& path, std::size_t size) {
  // A 1 MiB block: 131072 64-bit words.
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  // A fixed nonzero seed, so every run writes the same bytes. These xor-shifts would keep a zero
  // state at zero forever.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (std::size_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last block is trimmed to what is left.
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
    std::fwrite(block.data(), 1, n, f);
    // The same bytes are hashed as they are written, so the digest matches the file without
    // reading it again.
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= n;
  }
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two lowercase hex digits per byte: a 32-byte SHA-256 gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// A server in a child process of its own, so that its memory is not counted as
// ours: every GET gets the whole file, sent with sendfile.
pid_t start_server(int listen_fd, const fs::path& file) {
  const pid_t pid = ::fork();
  // The parent gets the child's pid and returns; only the child goes on to serve.
  if (pid != 0) return pid;
  // In the child, a client that hangs up mid-transfer gets an error from sendfile instead of a
  // fatal SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const int body = ::open(file.c_str(), O_RDONLY);
  struct stat st{};
  ::fstat(body, &st);
  bench::serve(listen_fd, [&](int fd) {
    bench::answer_get(fd, static_cast<std::uint64_t>(st.st_size), [&](int out) {
      off_t offset = 0;
      // sendfile advances offset itself; the loop ends at the file's end or when a call returns 0
      // or -1.
      while (offset < st.st_size && ::sendfile(out, body, &offset, static_cast<std::size_t>(st.st_size - offset)) > 0) {
      }
    });
  });
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // MiB to bytes: the default 256 << 20 is 268435456.
  const std::size_t size = size_mib << 20;
  // At least one round; a non-numeric argument gives atoi 0, which becomes 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::signal(SIGPIPE, SIG_IGN);
  bench::clear_proxy_environment();

  const fs::path folder = bench::make_temp_folder("quvex-update-bench");
  if (folder.empty()) return 1;
  fs::create_directories(folder / "served");
  const std::string file_name = "app-2.0.0-full.qpkg";
  const std::string sha256 = make_package(folder / "served" / file_name, size);

  // Made before the fork, so the child inherits the descriptor and the parent knows the port.
  const bench::Listener listener = bench::listen_on_loopback();
  if (listener.fd < 0) {
    std::perror("server");
    return 1;
  }
  const pid_t server = start_server(listener.fd, folder / "served" / file_name);
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port) + "/feed/";
  const std::string url = base + file_name;
  std::printf("package: %zu MiB from %s\n", size_mib, url.c_str());
  std::printf("download_updates receives, hashes (SHA-256) and flushes (fsync) the package\n");

  update::Installation installation;
  installation.root = folder;
  installation.packages = folder / "packages";
  installation.manifest.id = "app";
  installation.manifest.version_text = "1.0.0";
  installation.manifest.channel = "stable";
  const update::UpdateClient client = *update::make_update_client_for(update::HttpSource{base}, installation);
  update::UpdateInfo info;
  // The size and SHA-256 come from make_package, so the download is checked against the file
  // actually served.
  info.target = update::Asset{"app", "2.0.0", "Full", file_name, std::string(40, '0'), sha256, size, "", ""};
  info.target_version = *update::parse_version("2.0.0");

  bench::Series ours{"download_updates", {}};
  bench::Series curl{"curl -o (the bare tool)", {}}, sha{"sha256sum", {}}, sync{"sync FILE", {}};
  bench::Series slower{"slower of curl -o and sha256sum", {}};
  long before_kib = 0, peak_kib = 0, curl_peak_kib = 0;
  std::size_t percents = 0;
  bool all_ok = true;

  const auto run_ours = [&] {
    // Removes the previous round's package, so every round downloads it anew.
    fs::remove(installation.packages / file_name);
    // Flushes dirty pages first, so write-back left by the previous round is not timed in this
    // one.
    bench::run_tool({"sync"});  // nothing of the round before left to write back
    auto [sender, receiver] = update::make_channel<std::int16_t>();
    // Drains the progress channel while downloading. percents restarts each round, so the printed
    // count is the last round's.
    std::thread relay([&, r = std::move(receiver)]() mutable {
      percents = 0;
      while (r.receive()) ++percents;
    });
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Taken only before the first call, as the baseline.
    if (before_kib == 0) before_kib = usage.ru_maxrss;
    const auto start = bench::Clock::now();
    const auto result = update::download_updates(client, info, std::move(sender));
    // Only the download_updates call is timed; joining the relay is not.
    ours.seconds.push_back(bench::seconds_since(start));
    relay.join();
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the process's high-water mark in KiB, so it covers every round so far and never
    // falls.
    peak_kib = usage.ru_maxrss;
    if (!result) std::printf("download_updates failed: %s\n", update::error_text(result.error()).c_str());
    all_ok = all_ok && result.has_value();
  };
  const auto run_tools = [&] {
    const std::string out = (folder / "curl.bin").string();
    fs::remove(out);
    bench::run_tool({"sync"});
    // --noproxy "*" makes curl connect straight to the loopback server.
    const bench::ToolRun c = bench::run_tool({"curl", "-sS", "--noproxy", "*", "-o", out, url});
    const bench::ToolRun h = bench::run_tool({"sha256sum", out});
    const bench::ToolRun f = bench::run_tool({"sync", out});
    std::error_code ec;
    // The error_code form of file_size does not throw for a missing file, and its error value
    // fails the size comparison.
    all_ok = all_ok && c.ok && h.ok && f.ok && fs::file_size(out, ec) == size;
    curl.seconds.push_back(c.seconds);
    sha.seconds.push_back(h.seconds);
    sync.seconds.push_back(f.seconds);
    // Hashing while receiving can finish no sooner than the slower of the two, so this is that
    // anchor.
    slower.seconds.push_back(std::max(c.seconds, h.seconds));
    curl_peak_kib = std::max(curl_peak_kib, c.peak_kib);
  };
  bench::interleave(rounds, run_ours, run_tools);
  // Sums the three tools round by round into one chain time per round.
  const bench::Series tools = bench::chain("curl -o + sha256sum + sync FILE (the chain)", {&curl, &sha, &sync});

  bench::print_heading(rounds);
  char note[160];
  // Throughput uses the median time: 256 MiB in 0.5 s prints 512 MiB/s.
  std::snprintf(note, sizeof note, "%.0f MiB/s, peak RSS %.1f MiB (%.1f MiB before the first call), %zu progress messages",
                bench::mib(static_cast<double>(size)) / bench::median(ours.seconds), static_cast<double>(peak_kib) / 1024.0,
                static_cast<double>(before_kib) / 1024.0, percents);
  bench::print_figure(ours, note);
  std::snprintf(note, sizeof note, "peak RSS %.1f MiB", static_cast<double>(curl_peak_kib) / 1024.0);
  bench::print_anchor(curl, ours, note);
  // The target is only printed; nothing checks it.
  bench::print_anchor(slower, ours, "target: at most 1.2x");
  bench::print_anchor(tools, ours);
  std::printf("  the chain's parts, median: curl -o %.3f s, sha256sum %.3f s, sync FILE %.3f s\n",
              bench::median(curl.seconds), bench::median(sha.seconds), bench::median(sync.seconds));

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(listener.fd);
  fs::remove_all(folder);
  // Exits with 1 when any download or tool run failed or curl's file had the wrong size.
  return all_ok ? 0 : 1;
}
