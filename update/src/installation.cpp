// The installation: a root folder whose "current" symlink names the installed
// version's folder under "versions/". Making another version the installed one is a
// single rename of a new symlink over "current", so at every instant the installed
// version is either the whole old one or the whole new one.
#include "error.hpp"
#include "layout.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace update::pkg {

namespace {

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(data.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: time and process id still keep folder names apart.
      const auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (std::size_t i = got; i < bytes; ++i) data[i] = static_cast<unsigned char>((t >> (8 * (i % 8))) ^ ::getpid());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::expected<void, Error> copy_atomically(const fs::path& from, const fs::path& to, mode_t mode) {
  auto data = read_text(from);
  if (!data) return std::unexpected(Error{ErrorKind::UpdaterMissing, {}, {}});
  return write_atomically(to, *data, mode);
}

// "30 s", or "300 ms" for a time of no whole seconds.
std::string duration_text(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, Error> write_atomically(const fs::path& file, std::string_view text, mode_t mode) {
  const fs::path temp = file.string() + ".tmp-" + random_hex(4);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io_error("writing " + file.string(), errno));
  bool ok = write_all(fd, text);
  int err = ok ? 0 : errno;
  if (ok && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error("writing " + file.string(), err));
  }
  return {};
}

std::expected<void, Error> make_private_folder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(dir.string(), errno));
  // One made before (by an older installer, or with a wider mask) is narrowed.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error(dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(dir.string(), ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(io_error(dir.string(), errno));
  return {};
}

void narrow_folder(const fs::path& dir) {
  struct stat st{};
  // Not ours (another owner) or gone: chmod fails and nothing changes.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700)
    (void)::chmod(dir.c_str(), 0700);
}

namespace {

int fail_closing(int fd, int err) {
  if (fd >= 0) ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int open_lock_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_closing(fd, errno);
  if ((st.st_mode & 077) == 0) return fd;
  // A lock file that others could open is one that they may hold still, whatever its
  // mode is now: a new file takes its place.
  ::close(fd);
  const fs::path temp = file.string() + ".tmp-" + random_hex(4);
  const int fresh = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fresh < 0) return -1;
  if (::fchmod(fresh, 0600) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail_closing(fresh, err);
  }
  return fresh;
}

int lock_file(const fs::path& file, int operation) {
  // A few rounds: each replacement of the file by another process costs one.
  for (int round = 0; round < 100; ++round) {
    const int fd = open_lock_file(file);
    if (fd < 0) return -1;
    int r = 0;
    while ((r = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    if (r != 0) return fail_closing(fd, errno);
    // Held, but perhaps on a file that was replaced meanwhile: only the one at the path counts.
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

std::expected<Installation, Error> open_installation(const fs::path& root,
                                                     const std::optional<fs::path>& running_from) {
  Installation inst;
  inst.root = root;
  inst.packages = root / kPackagesName;
  inst.updater = root / kUpdaterName;

  // The layout first: a folder that is not an installation says so.
  auto staging = read_text(root / kStagingIdName);
  if (!staging) return std::unexpected(not_installed("no staging identifier in " + root.string()));
  inst.staging_id = trim(*staging);
  if (inst.staging_id.empty()) return std::unexpected(not_installed("the staging identifier is empty"));

  std::error_code ec;
  const fs::path current = fs::canonical(root / kCurrentName, ec);
  if (ec) return std::unexpected(not_installed("no installed version in " + root.string()));
  if (running_from) {
    const fs::path running = fs::canonical(*running_from, ec);
    if (ec || running != current)
      return std::unexpected(
          not_installed("the running program is not in the installed version's folder " + current.string()));
  }
  inst.current = current;

  auto text = read_text(current / kManifestName);
  if (!text) return std::unexpected(Error{ErrorKind::ManifestMissing, {}, {}});
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  inst.manifest = std::move(*manifest);

  if (::access(inst.updater.c_str(), X_OK) != 0 || !fs::is_regular_file(inst.updater, ec))
    return std::unexpected(Error{ErrorKind::UpdaterMissing, {}, {}});
  return inst;
}

void log_line(const fs::path& root, std::string_view text) {
  const fs::path file = root / kLogName;
  // A log that grew large starts afresh; the one before is kept.
  std::error_code ec;
  if (fs::file_size(file, ec) > (1u << 20) && !ec) fs::rename(file, root / (std::string(kLogName) + ".1"), ec);
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(f, "%s [%d] %.*s\n", stamp, static_cast<int>(::getpid()), static_cast<int>(text.size()), text.data());
  std::fclose(f);
}

SwapLock::~SwapLock() {
  if (fd >= 0) ::close(fd);  // closing releases the lock
}

std::expected<SwapLock, Error> take_swap_lock(const fs::path& root, std::optional<std::chrono::milliseconds> limit) {
  SwapLock lock;
  const fs::path file = root / kSwapLockName;
  if (!limit) {
    lock.fd = lock_file(file, LOCK_EX);
    if (lock.fd < 0) return std::unexpected(io_error(file.string(), errno));
    return lock;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    lock.fd = lock_file(file, LOCK_EX | LOCK_NB);
    if (lock.fd >= 0) return lock;
    if (errno != EWOULDBLOCK) return std::unexpected(io_error(file.string(), errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(io_error(file.string() + " is held by another process for more than " +
                                          duration_text(static_cast<int>(limit->count())),
                                      EWOULDBLOCK));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<SwapLock> try_swap_lock(const fs::path& root) {
  SwapLock lock;
  lock.fd = lock_file(root / kSwapLockName, LOCK_EX | LOCK_NB);
  if (lock.fd < 0) return std::nullopt;
  return lock;
}

namespace {

bool is_hex_suffix(std::string_view name, std::size_t digits) {
  if (name.size() < digits) return false;
  for (const char c : name.substr(name.size() - digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<name>.tmp-<8 hex digits>" for one of the files this layout writes atomically.
bool is_temporary_name(std::string_view name) {
  for (const std::string_view base : {kPendingSwapName, kRefusalsName, kStartsName, kStagingIdName, kUpdaterName,
                                      kSwapLockName}) {
    if (name.size() == base.size() + 5 + 8 && name.starts_with(base) && name.substr(base.size(), 5) == ".tmp-" &&
        is_hex_suffix(name, 8))
      return true;
  }
  return false;
}

// "<version>-<8 hex digits>", as `stage_version` names the folders it makes.
bool is_version_folder_name(std::string_view name) {
  if (name.size() <= kFolderSuffixBytes || name[name.size() - kFolderSuffixBytes] != '-' || !is_hex_suffix(name, 8))
    return false;
  return parse_version(name.substr(0, name.size() - kFolderSuffixBytes)).has_value();
}

bool is_real_folder(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(root / kCurrentTempName, ec))) fs::remove(root / kCurrentTempName, ec);
  // Temporary files of an atomic write that did not get to its rename.
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    if (is_temporary_name(it->path().filename().string()) && it->is_regular_file(rec)) fs::remove(it->path(), rec);
  }
  const fs::path current = fs::canonical(root / kCurrentName, ec);
  const bool have_current = !ec;
  for (auto it = fs::directory_iterator(root / kVersionsName, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Only the folders this layout makes there; anything else is not ours to remove.
    if (!is_version_folder_name(it->path().filename().string()) || !is_real_folder(it->path())) continue;
    std::error_code cec;
    const fs::path entry = fs::canonical(it->path(), cec);
    // Without a readable "current" nothing is removed: it might be the installed one.
    if (!have_current || cec || entry == current) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    log_line(root, "removed " + it->path().string() + (rec ? ": " + rec.message() : ""));
  }
}

bool is_current(const fs::path& root, const fs::path& dir) {
  std::error_code ec, dec;
  const fs::path current = fs::canonical(root / kCurrentName, ec);
  return !ec && current == fs::canonical(dir, dec) && !dec;
}

namespace {

// Makes root/current name versions/<folder>: a new symlink renamed over it in one step.
std::expected<void, Error> point_current_at(const fs::path& root, const std::string& folder) {
  std::error_code ec;
  const fs::path temp_link = root / kCurrentTempName;
  fs::remove(temp_link, ec);
  const fs::path target = fs::path(kVersionsName) / folder;
  if (::symlink(target.c_str(), temp_link.c_str()) != 0 ||
      ::rename(temp_link.c_str(), (root / kCurrentName).c_str()) != 0) {
    const Error e = io_error("making " + folder + " the installed version", errno);
    fs::remove(temp_link, ec);
    return std::unexpected(e);
  }
  sync_folder(root);
  return {};
}

}  // namespace

std::optional<Swap> read_pending_swap(const fs::path& root) {
  auto text = read_text(root / kPendingSwapName);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto text_of = [&](const char* key) {
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  Swap swap;
  const std::string old_folder = text_of("old"), new_folder = text_of("new");
  swap.package = text_of("package");
  swap.version = text_of("version");
  // A record that names no folder of this installation is no record (its removal is the
  // caller's, as for any other).
  if (!is_plain_file_name(new_folder) || (!old_folder.empty() && !is_plain_file_name(old_folder)))
    return Swap{};
  swap.new_dir = root / kVersionsName / new_folder;
  if (!old_folder.empty()) swap.old_dir = root / kVersionsName / old_folder;
  return swap;
}

std::expected<Swap, Error> stage_version(const fs::path& root, const fs::path& package, const Manifest& manifest,
                                         const StepHook& hook) {
  std::error_code ec;
  const fs::path versions = root / kVersionsName;
  if (auto made = make_private_folder(versions); !made) return std::unexpected(made.error());
  Swap swap;
  swap.package = fs::absolute(package, ec);
  swap.version = manifest.version_text;
  if (const fs::path old_current = fs::canonical(root / kCurrentName, ec); !ec) swap.old_dir = old_current;

  // A fresh folder of its own: a name no earlier run can have used.
  const std::string folder = manifest.version_text + "-" + random_hex(4);
  swap.new_dir = versions / folder;
  if (hook) hook("unpack-started");
  if (auto r = unpack_package(package, swap.new_dir, hook); !r) return std::unexpected(r.error());
  sync_folder(versions);
  if (hook) hook("unpacked");

  // The record is on disk before the hook runs: a run stopped from here on leaves a
  // folder that the next holder of the lock knows what to do with.
  nlohmann::json record = {{"old", swap.old_dir.empty() ? "" : swap.old_dir.filename().string()},
                           {"new", folder},
                           {"package", swap.package.string()},
                           {"version", swap.version}};
  auto marked = write_atomically(root / kPendingSwapName,
                                 record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
  if (!marked) {
    fs::remove_all(swap.new_dir, ec);
    return std::unexpected(marked.error());
  }
  sync_folder(root);
  log_line(root, "unpacked version " + excerpt(swap.version) + " in " + swap.new_dir.string());
  if (hook) hook("staged");
  return swap;
}

std::expected<void, Error> swap_in(const fs::path& root, const Swap& swap, const StepHook& hook) {
  if (auto r = point_current_at(root, swap.new_dir.filename().string()); !r) return r;
  log_line(root, "installed version " + excerpt(swap.version) + " in " + swap.new_dir.string());
  if (hook) hook("swapped");
  end_swap(root);
  return {};
}

void abandon_version(const fs::path& root, const Swap& swap) {
  end_swap(root);
  remove_version(root, swap.new_dir);
}

std::expected<Swap, Error> install_version(const fs::path& root, const fs::path& package,
                                           const Manifest& manifest, const StepHook& hook) {
  auto swap = stage_version(root, package, manifest, hook);
  if (!swap) return swap;
  if (auto r = swap_in(root, *swap, hook); !r) {
    abandon_version(root, *swap);
    return std::unexpected(r.error());
  }
  return swap;
}

void end_swap(const fs::path& root) {
  if (::unlink((root / kPendingSwapName).c_str()) == 0) sync_folder(root);
}

void remove_version(const fs::path& root, const fs::path& dir) {
  if (dir.empty() || is_current(root, dir)) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
  log_line(root, "removed " + dir.string() + (ec ? ": " + ec.message() : ""));
}

std::optional<std::string> run_updated_hook(const fs::path& root, const fs::path& dir, const Manifest& manifest,
                                            int timeout_ms) {
  StartOptions options;
  options.working_dir = dir;
  auto pid = start_process(dir / manifest.main_program, {std::string(kHookArguments[1]), manifest.version_text},
                           options);
  if (!pid) {
    log_line(root, "cannot run the updated hook: " + error_text(pid.error()));
    return "the updated hook of version " + manifest.version_text + " could not be started: " +
           error_text(pid.error());
  }
  const int status = wait_child(*pid, timeout_ms);
  log_line(root, "updated hook ended with status " + std::to_string(status));
  const std::string hook = "the updated hook of version " + manifest.version_text;
  if (status == -1) return hook + " did not end within " + duration_text(timeout_ms);
  if (WIFSIGNALED(status)) return hook + " was ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return hook + " ended with exit code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return std::nullopt;
}

Settled settle_pending_swap(const fs::path& root) {
  auto swap = read_pending_swap(root);
  if (!swap) return {};
  end_swap(root);
  if (!swap->new_dir.empty() && is_current(root, swap->new_dir)) {
    // "current" changes only after the hook succeeded: just the record was left.
    log_line(root, "an earlier run stopped after installing " + swap->new_dir.string() + "; its swap is finished");
    return {Settled::Finished, swap->package};
  }
  // Stopped before its hook ended with 0: what is installed is whole, the other folder
  // is a leftover and the package may be tried again.
  log_line(root, "an earlier run stopped before its updated hook ended with 0; the installed version stays");
  return {};
}

std::expected<fs::path, Error> default_root(const std::string& package_id) {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / package_id;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(generic_error("neither XDG_DATA_HOME nor HOME is set"));
  return fs::path(home) / ".local" / "share" / package_id;
}

std::expected<Installation, Error> install_package(const fs::path& package, const fs::path& root,
                                                   const fs::path& updater_source) {
  auto manifest = read_package(package);
  if (!manifest) return std::unexpected(manifest.error());

  // Only the owner may enter the installation, or hold its locks.
  for (const fs::path& dir : {root, root / kVersionsName, root / kPackagesName})
    if (auto made = make_private_folder(dir); !made) return std::unexpected(made.error());
  auto lock = take_swap_lock(root);
  if (!lock) return std::unexpected(lock.error());
  settle_pending_swap(root);
  remove_leftovers(root);

  // The staging id stays what it was: it names this installation to the feed.
  std::error_code ec;
  if (!fs::exists(root / kStagingIdName, ec)) {
    // A version 4 UUID: random but for the version and variant digits.
    std::string id = random_hex(16);
    const int nibble = id[16] <= '9' ? id[16] - '0' : id[16] - 'a' + 10;
    id[12] = '4';
    id[16] = "89ab"[nibble & 3];
    const std::string uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                             id.substr(16, 4) + "-" + id.substr(20);
    if (auto r = write_atomically(root / kStagingIdName, uuid + "\n", 0644); !r) return std::unexpected(r.error());
  }
  if (auto r = copy_atomically(updater_source, root / kUpdaterName, 0755); !r) return std::unexpected(r.error());

  // The install command runs its own hook: the version stays, the one before goes now.
  auto swap = install_version(root, package, *manifest);
  if (!swap) return std::unexpected(swap.error());
  end_swap(root);
  remove_version(root, swap->old_dir);
  return open_installation(root, swap->new_dir);
}

}  // namespace update::pkg

namespace update {

std::expected<Installation, Error> locate_installation_of(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical(program, ec);
  if (ec) return std::unexpected(pkg::not_installed("cannot resolve " + program.string() + ": " + ec.message()));
  // The program lies in root/versions/<folder>/, which root/current names.
  const std::filesystem::path folder = exe.parent_path();
  if (folder.parent_path().filename() != pkg::kVersionsName)
    return std::unexpected(
        pkg::not_installed(folder.string() + " is not a version folder of an installation"));
  return pkg::open_installation(folder.parent_path().parent_path(), folder);
}

std::expected<Installation, Error> locate_installation() { return locate_installation_of("/proc/self/exe"); }

}  // namespace update
