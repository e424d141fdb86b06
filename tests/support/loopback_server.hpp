// Loopback servers for tests and benchmarks (library test_support): a listening socket
// on 127.0.0.1 or ::1, a loop that hands its connections to a handler, and on top of
// them an HTTP(S) server answering whole answers and one writing its answers as they
// are made (endless, slow or dripping bodies). Nothing here leaves loopback.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

// ---------------------------------------------------------------------------
// Sockets

struct ListenOptions {
  int family = AF_INET;             // AF_INET: 127.0.0.1, AF_INET6: ::1
  const char* address = nullptr;    // another IPv4 loopback address, e.g. "127.0.0.2"
  bool listening = true;            // bound but not listening: connections are refused
  int receive_buffer = 0;           // SO_RCVBUF when not 0
  int backlog = 8;
};

// A TCP socket bound to the loopback address at a port the system chose; fd is -1
// (errno set) when none could be made. The caller closes fd.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
Listener listen_on_loopback(const ListenOptions& options = {});

// A port on `address` where nothing listens.
std::uint16_t unused_port(const char* address = "127.0.0.1");

// Hands each connection on `listen_fd` in turn to `handle` and closes it after, until
// accept fails for good: shutdown(listen_fd, SHUT_RDWR) ends a server in a thread.
void serve(int listen_fd, const std::function<void(int fd)>& handle);

// Reads a request up to the blank line after its head: what came (the head and
// perhaps bytes after it), less when the client closed first.
std::string read_head(int fd);

// ---------------------------------------------------------------------------
// HTTP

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
  void handle(int fd);

  Responder responder_;
  std::string address_;
  bool tls_ = false;
  std::shared_ptr<void> ssl_ctx_;
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::atomic<bool> sent_whole_{false};
  std::thread thread_;
};

// A complete answer with Content-Length and Connection: close.
std::string http_answer(int status, std::string_view body, std::string_view extra_headers = "");

// A loopback HTTP server whose answers are written as they are made: endless, slow or
// dripping bodies. One connection at a time; each answer is `write`, called with a
// sender that fails once the client has gone or the server is being destroyed.
class StreamingServer {
 public:
  // Sends bytes; false when they could not all go out (the client hung up).
  using Send = std::function<bool(std::string_view)>;

  explicit StreamingServer(std::function<void(const Send&)> write);
  ~StreamingServer();
  StreamingServer(const StreamingServer&) = delete;
  StreamingServer& operator=(const StreamingServer&) = delete;

  std::string url(std::string_view target) const;
  // Body and head bytes that went out, over every answer.
  std::uint64_t sent() const { return sent_; }
  int connections() const { return connections_; }

 private:
  void handle(int fd);

  std::function<void(const Send&)> write_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends `chunk` every `every` until the client hangs up (or `total` bytes went out).
bool drip(const StreamingServer::Send& send, std::string_view chunk, std::chrono::milliseconds every,
          std::uint64_t total = UINT64_MAX);

}  // namespace loopback
