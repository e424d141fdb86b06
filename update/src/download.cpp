// The download of a release's package into the packages folder.
//
// Downloads are serialised across processes by an exclusive lock on
// packages/.lock. The body streams into a new hidden file ".partial-XXXXXXXXXXXX"
// in the packages folder while a thread of its own computes its SHA-256 and the disk
// already writes it back; only a file whose size and checksum match the feed is
// flushed to disk and renamed to the package's name, so a package name in that folder
// always holds a whole, verified package. Whatever a crash left behind is a
// ".partial-" file, removed by the next download.
#include "error.hpp"
#include "feed.hpp"
#include "http.hpp"
#include "layout.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLockName = pkg::kPackagesLockName;
constexpr std::string_view kPartialPrefix = ".partial-";
// Waits between attempts at a lock that another download holds.
constexpr std::chrono::milliseconds kLockRetryDelays[] = {333ms, 666ms, 1000ms};

// An open descriptor, closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A new file that is removed again unless it was moved to its place.
struct PartialFile {
  fs::path path;
  Fd file;
  bool placed = false;
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  ~PartialFile() {
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(std::span<const char> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Takes the packages folder's lock, trying again while another download holds it.
std::expected<Fd, Error> take_lock(const fs::path& packages) {
  std::size_t retries = 0;
  for (;;) {
    Fd lock(pkg::lock_file(packages / kLockName, LOCK_EX | LOCK_NB));
    if (lock.fd >= 0) return lock;
    const int error = errno;
    if (error != EWOULDBLOCK || retries == std::size(kLockRetryDelays)) return std::unexpected(io_error(error));
    std::this_thread::sleep_for(kLockRetryDelays[retries++]);
  }
}

// Whether `path` already holds the package: a regular file of the feed's size and checksum.
bool holds_package(const fs::path& path, const Asset& asset) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != asset.size)
    return false;
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    sha.add({buffer.data(), static_cast<std::size_t>(n)});
  }
  return sha.hex() == lower(asset.sha256);
}

// Unfinished downloads of an earlier process that ended mid-way; we hold the lock, so
// no other download is writing them.
void remove_partial_files(const fs::path& packages) {
  std::error_code ec;
  for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with(kPartialPrefix)) ::unlink(it->path().c_str());
}

std::expected<void, Error> create_partial(const fs::path& packages, PartialFile& partial) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string name(kPartialPrefix);
    for (int i = 0; i < 12; ++i) name += kLetters[pick(random)];
    const fs::path path = packages / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      partial.path = path;
      partial.file.fd = fd;
      return {};
    }
    error = errno;
  }
  return std::unexpected(io_error(error));
}

std::expected<void, Error> write_whole(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) return std::unexpected(make_error(ErrorKind::Io, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The body's pieces on their way from the receiving thread, which has written them to
// the file, to the hashing thread, and back empty. Only a few pieces exist, so memory
// stays flat whatever the package's size: a receiver that gets ahead waits for one.
struct PieceQueue {
  static constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  static constexpr std::size_t kPieces = 4;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<char>> to_hash;  // in the body's order
  std::vector<std::vector<char>> empty;
  std::size_t made = 0;
  bool closed = false;  // no more pieces come
};

std::vector<char> take_empty_piece(PieceQueue& q) {
  std::unique_lock lock(q.mutex);
  if (q.empty.empty() && q.made < PieceQueue::kPieces) {
    ++q.made;
    lock.unlock();
    std::vector<char> piece;
    piece.reserve(PieceQueue::kPieceSize);
    return piece;
  }
  q.changed.wait(lock, [&] { return !q.empty.empty(); });
  std::vector<char> piece = std::move(q.empty.back());
  q.empty.pop_back();
  return piece;
}

void hand_over_piece(PieceQueue& q, std::vector<char> piece) {
  {
    const std::lock_guard lock(q.mutex);
    q.to_hash.push_back(std::move(piece));
  }
  q.changed.notify_all();
}

// The hashing thread's whole work: every piece in order, until the queue is closed.
void hash_pieces(PieceQueue& q, Sha256& sha) {
  for (;;) {
    std::vector<char> piece;
    {
      std::unique_lock lock(q.mutex);
      q.changed.wait(lock, [&] { return q.closed || !q.to_hash.empty(); });
      if (q.to_hash.empty()) return;
      piece = std::move(q.to_hash.front());
      q.to_hash.pop_front();
    }
    sha.add(piece);
    piece.clear();
    {
      const std::lock_guard lock(q.mutex);
      q.empty.push_back(std::move(piece));
    }
    q.changed.notify_all();
  }
}

// The hashing thread, which ends (its last pieces hashed) before this goes.
struct Hasher {
  PieceQueue queue;
  Sha256 sha;
  std::thread thread;
  Hasher() = default;
  Hasher(const Hasher&) = delete;
  ~Hasher() { finish(); }
  void finish() {
    {
      const std::lock_guard lock(queue.mutex);
      queue.closed = true;
    }
    queue.changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

std::expected<void, Error> start_hasher(Hasher& hasher) {
  // The hashing thread gives pieces back without allocating.
  hasher.queue.empty.reserve(PieceQueue::kPieces);
  try {
    hasher.thread = std::thread(hash_pieces, std::ref(hasher.queue), std::ref(hasher.sha));
  } catch (const std::system_error& e) {
    return std::unexpected(io_error(e.code().value()));
  }
  return {};
}

// The part of the file written so far, and the piece being filled.
struct Writer {
  int fd = -1;
  std::uint64_t written = 0;
  std::vector<char> piece;
  bool holding = false;  // `piece` is one of the queue's
};

// Writes the piece being filled to the file, asks the disk to start writing it back
// (so that the flush at the end finds little left to do) and hands it to the hasher.
std::expected<void, Error> store_piece(Writer& w, Hasher& hasher) {
  if (!w.holding || w.piece.empty()) return {};
  if (auto written = write_whole(w.fd, w.piece); !written) return written;
  // Only a hint: the fsync at the end is what makes the file durable.
  ::sync_file_range(w.fd, static_cast<off_t>(w.written), static_cast<off_t>(w.piece.size()), SYNC_FILE_RANGE_WRITE);
  w.written += w.piece.size();
  hand_over_piece(hasher.queue, std::exchange(w.piece, {}));
  w.holding = false;
  return {};
}

// Copies the bytes into pieces, storing each piece once it is full.
std::expected<void, Error> take_bytes(Writer& w, Hasher& hasher, std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (!w.holding) {
      w.piece = take_empty_piece(hasher.queue);
      w.holding = true;
    }
    const std::size_t n = std::min(bytes.size(), PieceQueue::kPieceSize - w.piece.size());
    w.piece.insert(w.piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (w.piece.size() == PieceQueue::kPieceSize)
      if (auto stored = store_piece(w, hasher); !stored) return stored;
  }
  return {};
}

Error size_error(const fs::path& path, std::uint64_t expected, std::uint64_t actual) {
  return Error{ErrorKind::Size, {}, {path.string(), std::to_string(expected), std::to_string(actual)}};
}

// Percent of `expected` in `received`, 0 to 100, without overflowing for huge sizes.
std::int16_t percent_of(std::uint64_t received, std::uint64_t expected) {
  if (expected == 0 || received >= expected) return 100;
  const std::uint64_t p = expected > UINT64_MAX / 100 ? received / (expected / 100) : received * 100 / expected;
  return static_cast<std::int16_t>(p > 100 ? 100 : p);
}

}  // namespace

std::expected<void, Error> download_updates(const UpdateClient& client, const UpdateInfo& update,
                                            ProgressSender progress) {
  return download_updates_within(client, update, std::move(progress), http::kPackageLimits);
}

std::expected<void, Error> download_updates_within(const UpdateClient& client, const UpdateInfo& update,
                                                   ProgressSender progress, const http::Limits& limits) {
  // Ours now, so the receiver learns of the end whichever way this call returns.
  ProgressSender sender = std::move(progress);
  const Asset& asset = update.target;
  const fs::path& packages = client.installation.packages;

  // The release information came from the feed, but the name becomes a path here.
  if (!is_package_file_name(asset.file_name))
    return std::unexpected(
        make_error(ErrorKind::Generic, "not a plain package file name: " + excerpt(asset.file_name)));
  const fs::path target = packages / asset.file_name;

  // A package this installation could not install before is neither fetched nor applied
  // again; a release with another checksum is.
  if (auto refused = pkg::find_refusal(pkg::read_refusals(client.installation.root), asset.sha256))
    return std::unexpected(make_error(ErrorKind::Generic, "version " + excerpt(asset.version) +
                                                              " could not be installed before and is not tried again: " +
                                                              refused->reason));

  // A package set aside after a failure of the machine (no space, an I/O error) is not
  // fetched again at every start: it is taken back once the cause looks gone.
  const auto deferred = pkg::find_deferral(packages, asset.sha256);
  if (deferred && !deferred->retry) {
    Error e = io_error(deferred->error != 0 ? deferred->error : EIO);
    e.detail += "; version " + excerpt(asset.version) + " could not be installed and is tried again " +
                (deferred->error == ENOSPC ? "once the disk has room for it, or after an hour" : "after an hour");
    return std::unexpected(e);
  }

  if (auto made = pkg::make_private_folder(packages); !made) return std::unexpected(made.error());

  // 1. One download at a time, across processes.
  auto lock = take_lock(packages);
  if (!lock) return std::unexpected(lock.error());

  // 2. Already here from an earlier download (or set aside before): nothing to do, no progress.
  if (deferred) (void)::rename(deferred->file.c_str(), target.c_str());
  if (holds_package(target, asset)) return {};
  // Whatever else has that name is not our package and must not be taken for one.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
  remove_partial_files(packages);

  // 3. Stream the body into a new file, counting it as it comes; the hasher follows.
  PartialFile partial;
  if (auto created = create_partial(packages, partial); !created) return std::unexpected(created.error());
  Hasher hasher;
  if (auto started = start_hasher(hasher); !started) return started;
  Writer writer;
  writer.fd = partial.file.fd;
  std::uint64_t received = 0;
  std::int16_t last_percent = -1;
  const auto report = [&](std::int16_t percent) {
    if (percent > last_percent) {
      last_percent = percent;
      sender.send(percent);
    }
  };
  http::BodyHandlers handlers;
  handlers.on_start = [&](std::int64_t length) -> std::expected<void, Error> {
    // A server that announces another size is refused before a byte is stored.
    if (length >= 0 && static_cast<std::uint64_t>(length) != asset.size)
      return std::unexpected(size_error(target, asset.size, static_cast<std::uint64_t>(length)));
    report(0);
    return {};
  };
  handlers.on_body = [&](std::span<const char> bytes) -> std::expected<void, Error> {
    // More than the feed's size is never stored: the file is bounded by what was published.
    if (bytes.size() > asset.size - received)
      return std::unexpected(size_error(target, asset.size, received + bytes.size()));
    if (auto taken = take_bytes(writer, hasher, bytes); !taken) return taken;
    received += bytes.size();
    report(percent_of(received, asset.size));
    return {};
  };
  if (auto got = http::get(package_url(client.source.url, asset.file_name), handlers, limits); !got)
    return std::unexpected(got.error());

  if (auto stored = store_piece(writer, hasher); !stored) return stored;
  hasher.finish();

  // 4. Verify: the size, then the checksum.
  if (received != asset.size) return std::unexpected(size_error(target, asset.size, received));
  if (const std::string actual = hasher.sha.hex(); actual != lower(asset.sha256))
    return std::unexpected(Error{ErrorKind::Checksum, {}, {target.string(), lower(asset.sha256), actual}});
  report(100);

  // 5. Only a verified, flushed file takes the package's name.
  if (::fsync(partial.file.fd) != 0) return std::unexpected(io_error(errno));
  const int fd = std::exchange(partial.file.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error(errno));
  if (::rename(partial.path.c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno));
  partial.placed = true;
  // Makes the new name last through a power cut; the file itself is already whole.
  if (Fd folder(::open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

}  // namespace update
