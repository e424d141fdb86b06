// Shared pieces of the feed and download tests: a temporary installation record and
// an environment without proxies or certificate overrides from the machine.
#pragma once

#include <update/update.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace feed_test {

namespace fs = std::filesystem;

inline constexpr const char* kClientVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                   "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                                   "CURL_CA_BUNDLE", "SSL_CERT_FILE"};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback HTTP server whose answers are written as they are made: endless, slow or
// dripping bodies. One connection at a time; each answer is `write`, called with a
// sender that fails once the client has gone or the server is being destroyed.
class StreamingServer {
 public:
  // Sends bytes; false when they could not all go out (the client hung up).
  using Send = std::function<bool(std::string_view)>;

  explicit StreamingServer(std::function<void(const Send&)> write) : write_(std::move(write)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "no loopback server";
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  // Body and head bytes that went out, over every answer.
  std::uint64_t sent() const { return sent_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // The request head, then the answer.
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      const Send send = [&](std::string_view bytes) {
        if (stopping_) return false;
        while (!bytes.empty()) {
          if (stopping_) return false;
          pollfd w{fd, POLLOUT, 0};
          if (::poll(&w, 1, 50) <= 0) continue;
          const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          sent_ += static_cast<std::uint64_t>(n);
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      if (head.find("\r\n\r\n") != std::string::npos) write_(send);
      ::close(fd);
    }
  }

  std::function<void(const Send&)> write_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends `chunk` every `every` until the client hangs up (or `total` bytes went out).
inline bool drip(const StreamingServer::Send& send, std::string_view chunk, std::chrono::milliseconds every,
                 std::uint64_t total = UINT64_MAX) {
  for (std::uint64_t done = 0; done < total; done += chunk.size()) {
    if (!send(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done)))))
      return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A temporary folder with an installation record of package "app" 1.2.0 on channel
// "stable", and none of the machine's proxy or certificate settings.
class TempInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root_template = (fs::temp_directory_path() / "quvex-feed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
    root = root_template;
    for (const char* name : kClientVariables) {
      if (const char* old = std::getenv(name)) saved.emplace_back(name, old);
      ::unsetenv(name);
    }
    installation.root = root;
    installation.current = root / "current";
    installation.packages = root / "packages";
    installation.updater = root / "quvex-update";
    installation.manifest.id = "app";
    installation.manifest.version_text = "1.2.0";
    installation.manifest.version = *update::parse_version("1.2.0");
    installation.manifest.channel = "stable";
    installation.manifest.main_program = "app";
    installation.staging_id = "5f0c8a62-staging";
  }
  void TearDown() override {
    for (const char* name : kClientVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(root);
  }

  update::UpdateClient client(const std::string& url) {
    auto c = update::make_update_client_for(update::HttpSource{url}, installation);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  fs::path root;
  update::Installation installation;
  std::vector<std::pair<std::string, std::string>> saved;
};

}  // namespace feed_test
