// Throughput and peak memory of download_updates for a large package from loopback,
// next to `curl -o` fetching the same file from the same server. Prints figures;
// asserts nothing.
//
//   update-bench-download-bench [MiB, default 256] [rounds, default 3]
#include <update/update.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Writes `size` bytes of noise to `path` and returns their SHA-256 in hex.
std::string make_package(const fs::path& path, std::size_t size) {
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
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
    const std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
    std::fwrite(block.data(), 1, n, f);
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= n;
  }
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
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
  if (pid != 0) return pid;
  std::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const int body = ::open(file.c_str(), O_RDONLY);
    struct stat st{};
    ::fstat(body, &st);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                               "\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    off_t offset = 0;
    while (ok && offset < st.st_size) ok = ::sendfile(fd, body, &offset, static_cast<std::size_t>(st.st_size - offset)) > 0;
    ::close(body);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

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

  std::string folder_template = (fs::temp_directory_path() / "quvex-update-bench-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return 1;
  const fs::path folder = folder_template;
  fs::create_directories(folder / "served");
  const std::string file_name = "app-2.0.0-full.qpkg";
  const std::string sha256 = make_package(folder / "served" / file_name, size);

  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd, 4) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("server");
    return 1;
  }
  const pid_t server = start_server(listen_fd, folder / "served" / file_name);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/feed/";
  std::printf("package: %zu MiB from %s%s\n", size_mib, base.c_str(), file_name.c_str());
  std::printf("download_updates also hashes (SHA-256) and flushes (fsync) the package; curl -o does neither\n");

  update::Installation installation;
  installation.root = folder;
  installation.packages = folder / "packages";
  installation.manifest.id = "app";
  installation.manifest.version_text = "1.0.0";
  installation.manifest.channel = "stable";
  const update::UpdateClient client = *update::make_update_client_for(update::HttpSource{base}, installation);
  update::UpdateInfo info;
  info.target = update::Asset{"app", "2.0.0", "Full", file_name, std::string(40, '0'), sha256, size, "", ""};
  info.target_version = *update::parse_version("2.0.0");

  bool all_ok = true;
  for (int round = 0; round < rounds; ++round) {
    // download_updates: streamed to the packages folder, hashed on the way.
    fs::remove(installation.packages / file_name);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto [sender, receiver] = update::make_channel<std::int16_t>();
    std::size_t percents = 0;
    std::thread relay([&, r = std::move(receiver)]() mutable {
      while (r.receive()) ++percents;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = update::download_updates(client, info, std::move(sender));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    relay.join();
    ::getrusage(RUSAGE_SELF, &after);
    if (!result) {
      std::printf("download_updates failed: %s\n", update::error_text(result.error()).c_str());
    } else {
      char peak[160];
      std::snprintf(peak, sizeof peak, "peak RSS %.1f MiB (%.1f MiB before the call), %zu progress messages",
                    static_cast<double>(after.ru_maxrss) / 1024.0, static_cast<double>(before.ru_maxrss) / 1024.0,
                    percents);
      report("download_updates", ours, size, peak);
    }
    all_ok = all_ok && result.has_value();

    // curl -o: streams to the file, no checksum.
    const std::string out = (folder / "curl.bin").string();
    const std::string url = base + file_name;
    std::vector<std::string> args = {"curl", "-sS", "--noproxy", "*", "-o", out, url};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = 0;
    const auto curl_start = std::chrono::steady_clock::now();
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argp.data(), environ) != 0) {
      std::printf("curl -o: not run (no curl on PATH)\n");
      continue;
    }
    // The child's own high-water mark, sampled while it runs.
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
    fs::remove(out, ec);
  }

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(listen_fd);
  fs::remove_all(folder);
  return all_ok ? 0 : 1;
}
