// Loopback HTTP and HTTPS servers for the download tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace download_test {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole request head as received
};

// The raw bytes to answer with; the server closes the connection after them.
using Responder = std::function<std::string(const HttpRequest&)>;

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate; `alt_names` as in OpenSSL's config, e.g. "IP:127.0.0.1".
TlsIdentity make_self_signed(const std::string& alt_names);

// Serves one connection at a time on 127.0.0.1 (or `address`) until it is destroyed.
struct LoopbackServer {
  explicit LoopbackServer(Responder responder, std::optional<TlsIdentity> tls = std::nullopt,
                          const char* address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view target) const;
  std::vector<HttpRequest> requests() const;
  // Whether the last answer went out whole (a client that stops reading cuts it short).
  bool last_answer_sent_whole() const { return sent_whole_; }

  std::uint16_t port = 0;

 private:
  void serve();
  void handle(int fd);

  Responder responder_;
  std::string address_;
  bool tls_ = false;
  std::shared_ptr<void> ssl_ctx_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::atomic<bool> sent_whole_{false};
  std::thread thread_;
};

// A port on `address` where nothing listens.
std::uint16_t unused_port(const char* address = "127.0.0.1");

// A complete answer with Content-Length and Connection: close.
std::string http_answer(int status, std::string_view body, std::string_view extra_headers = "");

}  // namespace download_test
