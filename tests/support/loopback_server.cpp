/*
 * Implements the loopback servers declared in loopback_server.hpp. listen_on_loopback binds a TCP
 * socket to a loopback address at a port the system picks. serve accepts connections one at a time
 * and passes each to a handler. Each server class starts serve on its own thread from its
 * constructor. LoopbackServer reads a request head, optionally through TLS using PEM text such as
 * make_self_signed produces, records it under a mutex for requests(), and writes the responder's
 * whole answer. StreamingServer instead gives its handler a Send callback that writes while the
 * answer is made. Destruction shuts the listening socket down so accept fails, the loop returns
 * and the thread can be joined.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace loopback {
namespace {

// Appends strerror(errno), so it has to be called straight after the failing call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Has `write` serialize an OpenSSL object into a memory BIO, then copies the bytes into a string,
// because the BIO's buffer goes away with BIO_free.
std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sockets

Listener listen_on_loopback(const ListenOptions& options) {
  // fd stays -1 on every early return, which is how callers see the failure.
  Listener listener;
  const int fd = ::socket(options.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listener;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options.receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  // Zeroed, so the port is 0 and bind lets the system choose one; getsockname reads it back below.
  sockaddr_storage address{};
  socklen_t length = 0;
  bool named = true;
  // The IPv6 branch ignores options.address and always binds ::1.
  if (options.family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A given address replaces 127.0.0.1. A text inet_pton cannot parse clears `named`, so bind is
    // skipped and the call fails with EINVAL.
    if (options.address) named = inet_pton(AF_INET, options.address, &v4->sin_addr) == 1;
    length = sizeof *v4;
  }
  // Short-circuit order: bind, then listen only when asked, then getsockname to learn the chosen
  // port; the first failure skips the rest.
  if (!named || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (options.listening && ::listen(fd, options.backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved because close may overwrite it. An unparsable address has no errno of its
    // own, so EINVAL stands in.
    const int error = named ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return listener;
  }
  listener.fd = fd;
  // The port comes from the address getsockname filled in, converted from network byte order.
  listener.port = options.family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return listener;
}

std::uint16_t unused_port(const char* address) {
  // Binds without listening, so the port is taken only until the close below.
  const Listener bound = listen_on_loopback({.address = address, .listening = false});
  if (bound.fd < 0) fail("bind");
  ::close(bound.fd);  // bound but never listening: connections are refused
  return bound.port;
}

void serve(int listen_fd, const std::function<void(int fd)>& handle) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal or a client that left before accept only retries. Any other error ends the loop,
    // such as after shutdown of listen_fd.
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) return;
    // The handler runs on this thread, so the next connection waits in the backlog until it
    // returns.
    handle(fd);
    ::close(fd);
  }
}

std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  // The whole accumulated text is searched, so a blank line split across two recv calls is still
  // found; there is no size cap here.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// ---------------------------------------------------------------------------
// HTTP

TlsIdentity make_self_signed(const std::string& alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, the version that carries the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour before now until a day after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("download test"),
                             -1, -1, 0);
  // Issuer set to the subject and, below, signed with its own key: a self-signed certificate.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  // The lambdas adapt the typed PEM writers to pem_of's void* form; the private key is written
  // without a cipher, so it is unencrypted.
  TlsIdentity id{pem_of([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert),
                 pem_of([](BIO* b, void* k) {
                   return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                                   nullptr);
                 }, key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

std::string http_answer(int status, std::string_view body, std::string_view extra_headers) {
  // The reason text never changes with the status, and extra_headers must end each of its lines
  // with \r\n itself. Example: http_answer(200, "hi") gives "HTTP/1.1 200 Whatever The Server
  // Says\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi".
  return "HTTP/1.1 " + std::to_string(status) + " Whatever The Server Says\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(body);
}

LoopbackServer::LoopbackServer(Responder responder, std::optional<TlsIdentity> tls, const char* address)
    : responder_(std::move(responder)), address_(address), tls_(tls.has_value()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The context is owned by ssl_ctx_ at once, so the throw below still frees it when the partly
    // built object unwinds.
    ssl_ctx_.reset(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("TLS identity refused");
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the locals
    // are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
  }
  // The socket is made after the TLS setup, so a refused identity throws before any thread or
  // socket exists.
  const Listener listener = listen_on_loopback({.address = address, .backlog = 16});
  if (listener.fd < 0) fail("listen");
  listen_fd_ = listener.fd;
  port = listener.port;
  // Started last: the thread reads listen_fd_, and callers read port as soon as construction
  // returns.
  thread_ = std::thread([this] {
    serve(listen_fd_, [this](int fd) {
      const timeval limit{5, 0};  // no test waits on a silent client
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      handle(fd);
    });
  });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  // Joined before the close, so the thread never uses a descriptor that has been closed and
  // perhaps reused.
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(std::string_view target) const {
  return std::string(tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port) + std::string(target);
}

std::vector<HttpRequest> LoopbackServer::requests() const {
  // Returns a copy under the lock, because handle appends from the server thread.
  std::lock_guard g(mutex_);
  return requests_;
}

void LoopbackServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get()));
    SSL_set_fd(ssl, fd);
    // A failed handshake drops only this connection. The error queue is cleared so it does not
    // reach later OpenSSL calls on this thread.
    if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  const auto receive = [&](char* buf, std::size_t n) -> long {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
  };
  const auto send = [&](const char* buf, std::size_t n) -> long {
    return ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
  };

  std::string head;
  char buf[4096];
  // The read stops at 64 KiB even with no blank line; the request is then neither recorded nor
  // answered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const long n = receive(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    HttpRequest request;
    // The head keeps everything through the blank line; any body bytes after it are dropped.
    request.head = head.substr(0, head.find("\r\n\r\n") + 4);
    // For "GET /x HTTP/1.1" the method is "GET" and the target is "/x".
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    request.method = head.substr(0, first_space);
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
    {
      std::lock_guard g(mutex_);
      // Recorded before the responder runs, so requests() includes it even when the answer fails.
      requests_.push_back(request);
    }
    const std::string answer = responder_(request);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // At most 1 MiB per call, which keeps the length within the int that SSL_write takes.
      const long n = send(answer.data() + sent, std::min<std::size_t>(answer.size() - sent, 1 << 20));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Set per answered connection. A connection without a complete head leaves the previous value.
    sent_whole_ = sent == answer.size();
  }
  // Close gently: our end first, then wait for the client's, so no reset eats the answer.
  if (ssl) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  // Drains until the client closes, or until the five-second receive timeout makes recv fail.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  if (ssl) SSL_free(ssl);
  ERR_clear_error();
}

StreamingServer::StreamingServer(std::function<void(const Send&)> write) : write_(std::move(write)) {
  const Listener listener = listen_on_loopback();
  if (listener.fd < 0) fail("listen");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(listen_fd_, [this](int fd) { handle(fd); }); });
}

StreamingServer::~StreamingServer() {
  // Set before the shutdown, so a running handle sees it within one 50 ms poll and returns,
  // letting join finish.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
  thread_.join();
  ::close(listen_fd_);
}

std::string StreamingServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void StreamingServer::handle(int fd) {
  // Counts every accepted connection, including ones that never send a complete head.
  ++connections_;
  // The request head, then the answer.
  std::string head;
  char buffer[4096];
  // The 50 ms poll lets the loop check stopping_ again. A silent client is otherwise waited on
  // until the server is destroyed.
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Retries until every byte is out. It returns false when stopping or when send fails; sent_
  // still counts the partial bytes that went out.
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
  // write_ runs only after a complete head. The connection closes when handle returns to serve.
  if (head.find("\r\n\r\n") != std::string::npos) write_(send);
}

bool drip(const StreamingServer::Send& send, std::string_view chunk, std::chrono::milliseconds every,
          std::uint64_t total) {
  // done grows by the full chunk size and the last send is trimmed. Example: chunk 4 bytes, total
  // 10 sends 4, 4 and 2, then done is 12 and the loop ends.
  for (std::uint64_t done = 0; done < total; done += chunk.size()) {
    if (!send(chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - done)))))
      return false;
    // The sleep also follows the last chunk, so a finite drip takes total/chunk intervals.
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace loopback
