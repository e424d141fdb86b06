#include "flash.hpp"

#include "image_buffer.hpp"
#include "io_error.hpp"
#include "upload.hpp"

#include <shell/base.hpp>
#include <shell/log.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

namespace app_lib {

namespace {

constexpr std::size_t kPieceSize = 65536;
constexpr std::size_t kReadSize = 1024;

using IoResult = std::expected<void, std::string>;

// Owns a descriptor and closes it on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text() { return shell::os_error_text(errno); }

// A socket call that ran into its time-out reports EAGAIN; it is the time-out's own text.
std::string socket_error_text(int error) {
  return shell::os_error_text(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
}

// The whole file in one buffer sized from the file, read into it in place; a file that
// grows meanwhile is read to its end all the same.
std::expected<ImageBuffer, std::string> read_whole_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(errno_text());
  ImageBuffer bytes;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
    if (auto reserved = reserve(bytes, static_cast<std::size_t>(info.st_size)); !reserved)
      return std::unexpected(shell::os_error_text(reserved.error()));
  }
  std::array<char, 65536> probe;  // tells the end of the file from a buffer that is full
  for (;;) {
    std::span<char> room = spare(bytes);
    if (room.empty()) room = probe;
    const ssize_t n = ::read(file.fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) return bytes;
    if (room.data() != probe.data()) {
      commit(bytes, static_cast<std::size_t>(n));
    } else if (auto added = append(bytes, std::span<const char>(probe.data(), static_cast<std::size_t>(n))); !added) {
      return std::unexpected(shell::os_error_text(added.error()));
    }
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port" as a socket address, without any name resolution.
std::optional<sockaddr_storage> parse_literal_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host = text.substr(0, colon);
  sockaddr_storage address{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    return address;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  return address;
}

socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One blocking connect; an interrupted connect goes on in the background, so wait for it.
std::expected<Fd, std::string> connect_one(int family, int protocol, const sockaddr* address, socklen_t length) {
  Fd socket_fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (socket_fd.fd < 0) return std::unexpected(errno_text());
  if (::connect(socket_fd.fd, address, length) == 0) return socket_fd;
  if (errno != EINTR) return std::unexpected(errno_text());
  pollfd waiting{socket_fd.fd, POLLOUT, 0};
  while (::poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text());
  }
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(socket_fd.fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return std::unexpected(errno_text());
  if (error != 0) return std::unexpected(shell::os_error_text(error));
  return socket_fd;
}

// A literal socket address, else host and port split at the last colon and the host
// resolved; each address is tried in the resolver's order and the last failure counts.
std::expected<Fd, std::string> connect_to(const std::string& address_text) {
  // A C string would end at the NUL and reach a different host than the text names.
  if (address_text.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
  if (const auto literal = parse_literal_address(address_text))
    return connect_one(literal->ss_family, 0, reinterpret_cast<const sockaddr*>(&*literal), address_length(*literal));

  const std::size_t colon = address_text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  const std::string host = address_text.substr(0, colon);
  const std::string port = address_text.substr(colon + 1);
  if (!parse_port(port)) return std::unexpected(std::string("invalid port value"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(rc == EAI_SYSTEM ? errno_text() : std::string(::gai_strerror(rc)));

  std::expected<Fd, std::string> last = std::unexpected(std::string("could not resolve to any addresses"));
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    last = connect_one(entry->ai_family, entry->ai_protocol, entry->ai_addr, entry->ai_addrlen);
    if (last) break;
  }
  ::freeaddrinfo(found);
  return last;
}

IoResult set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_usec = static_cast<suseconds_t>(micros.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return std::unexpected(errno_text());
  return {};
}

// Bytes in the socket's send queue that the glasses have not yet taken; -1 when unknown.
int queued_bytes(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

using Clock = std::chrono::steady_clock;

// How often a wait looks at the send queue: often enough that a drain is seen well
// within the time-out.
std::chrono::milliseconds queue_look(std::chrono::milliseconds stall) {
  return std::clamp(stall / 16, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

// Hands every byte to the socket: partial sends continue, interrupted ones repeat.
// MSG_NOSIGNAL turns a peer that went away into EPIPE instead of a fatal SIGPIPE.
// A blocked send is woken only once much of the queue is free, which a slow reader may
// take minutes to allow, so the wait for room watches the queue drain instead: only
// `stall` without a byte leaving toward the glasses fails, with the time-out's text.
IoResult write_all(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  const auto look = queue_look(stall);
  auto moved_at = Clock::now();
  int queued = queued_bytes(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      moved_at = Clock::now();
      queued = queued_bytes(fd);
      continue;
    }
    if (n == 0) return std::unexpected(std::string(kWriteZero));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text());

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moved_at + stall - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(shell::os_error_text(ETIMEDOUT));
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(std::min(left, look).count())) < 0 && errno != EINTR)
      return std::unexpected(errno_text());
    const int now_queued = queued_bytes(fd);
    if (now_queued < queued) moved_at = Clock::now();
    queued = now_queued;
  }
  return {};
}

// The glasses answer once they have the whole request, so while its last bytes are
// still in the send queue the wait for the answer lasts as long as they keep leaving:
// only `stall` with neither a byte leaving nor an answer arriving fails. Once the queue
// is empty, the socket's receive time-out bounds each read.
IoResult await_answer(int fd, std::chrono::milliseconds stall) {
  const auto look = queue_look(stall);
  auto moved_at = Clock::now();
  int queued = queued_bytes(fd);
  while (queued > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moved_at + stall - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(shell::os_error_text(ETIMEDOUT));
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, look).count()));
    if (ready > 0) return {};  // an answer, or the end of the connection: the read tells
    if (ready < 0 && errno != EINTR) return std::unexpected(errno_text());
    const int now_queued = queued_bytes(fd);
    if (now_queued < queued) moved_at = Clock::now();
    queued = now_queued;
  }
  return {};
}

enum class Answer { ok, closed, too_long };

constexpr std::string_view kOkStatus = "200 OK";

// Reads until "200 OK" shows up in the answer so far, the device closes, or kAnswerLimit
// bytes came without it. The six characters are ASCII, so the decoded answer holds them
// exactly when its bytes do: each read searches only its own bytes and the five before
// them. Of the answer only `excerpt`, its first kAnswerExcerpt bytes, is kept.
std::expected<Answer, std::string> read_answer(int fd, std::string& excerpt, std::chrono::milliseconds stall) {
  if (auto awaited = await_answer(fd, stall); !awaited) return std::unexpected(awaited.error());
  std::array<char, kReadSize> buffer{};
  std::string searched;  // the last five bytes of the answer so far, then a read's bytes
  std::size_t total = 0;
  while (total < kAnswerLimit) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;  // a signal is no answer of the device
    if (n < 0) return std::unexpected(socket_error_text(errno));
    if (n == 0) return Answer::closed;
    // Nothing past the limit counts, not even the rest of the read that reaches it.
    const std::string_view got(buffer.data(), std::min(static_cast<std::size_t>(n), kAnswerLimit - total));
    total += got.size();
    excerpt.append(got.substr(0, kAnswerExcerpt - std::min(kAnswerExcerpt, excerpt.size())));
    searched.append(got);
    if (contains_ok_status(searched)) return Answer::ok;
    searched.erase(0, searched.size() - std::min(searched.size(), kOkStatus.size() - 1));
  }
  return Answer::too_long;
}

}  // namespace

CommandResult flash_device(const std::string& ip, const std::string& endpoint, AppState& state,
                           const FlashOptions& options) {
  shell::log::print_line("Starting flash process for device at " + ip);

  std::filesystem::path path;
  {
    const std::lock_guard guard(state.lock);
    if (!state.firmware_path) return std::unexpected(std::string("No firmware has been downloaded."));
    path = *state.firmware_path;
  }

  const auto firmware = read_whole_file(path);
  if (!firmware) return std::unexpected("Failed to read firmware file: " + firmware.error());

  const std::string boundary = make_form_boundary();
  const std::string prefix = format_part_prefix(boundary);
  const std::string suffix = format_part_suffix(boundary);
  const std::uint64_t body_length = prefix.size() + firmware->size + suffix.size();

  const std::string address = ip + ":" + std::to_string(options.port);
  shell::log::print_line("Connecting to " + address + "...");

  auto connection = connect_to(address);
  if (!connection) return std::unexpected("Failed to connect to device: " + connection.error());
  const int fd = connection->fd;

  // The sends below wait for room themselves (write_all); the option bounds any other.
  if (auto set = set_timeout(fd, SO_SNDTIMEO, options.io_timeout); !set)
    return std::unexpected("Failed to set write timeout: " + set.error());
  if (auto set = set_timeout(fd, SO_RCVTIMEO, options.io_timeout); !set)
    return std::unexpected("Failed to set read timeout: " + set.error());

  const auto stall = options.io_timeout;
  if (auto written = write_all(fd, format_upload_head(endpoint, ip, body_length, boundary), stall); !written)
    return std::unexpected("Failed to write headers: " + written.error());
  if (auto written = write_all(fd, prefix, stall); !written)
    return std::unexpected("Failed to write body prefix: " + written.error());
  const std::string_view bytes(contents(*firmware).data(), firmware->size);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPieceSize) {
    if (auto written = write_all(fd, bytes.substr(offset, kPieceSize), stall); !written)
      return std::unexpected("Failed to write file chunk: " + written.error());
  }
  if (auto written = write_all(fd, suffix, stall); !written) return std::unexpected(map_suffix_write_error(written.error()));

  shell::log::print_line("Finished sending data. Waiting for response...");

  std::string excerpt;
  const auto outcome = read_answer(fd, excerpt, stall);
  if (!outcome) return std::unexpected("Error reading response: " + outcome.error());
  if (*outcome != Answer::ok)
    return std::unexpected("Flash failed. No success response received. Response: " + shell::decode_utf8_lossy(excerpt));

  shell::log::print_line("Device reported success (200 OK).");
  // The device unpacks while the connection stays open; it is closed only afterwards.
  std::this_thread::sleep_for(options.success_pause);
  connection->close();
  return flash_success_text();
}

}  // namespace app_lib
