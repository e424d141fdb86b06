// The installation: a root folder whose "current" symlink names the installed
// version's folder under "versions/". Making another version the installed one is a
// single rename of a new symlink over "current", so at every instant the installed
// version is either the whole old one or the whole new one.
#include "layout.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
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

// Writes `text` to `file` through a temporary file in the same folder.
std::expected<void, Error> write_atomically(const fs::path& file, std::string_view text, mode_t mode) {
  const fs::path temp = file.string() + ".tmp-" + random_hex(4);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io_error("writing " + file.string(), errno));
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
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

std::expected<void, Error> copy_atomically(const fs::path& from, const fs::path& to, mode_t mode) {
  auto data = read_text(from);
  if (!data) return std::unexpected(Error{ErrorKind::UpdaterMissing, {}, {}});
  return write_atomically(to, *data, mode);
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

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

std::expected<SwapLock, Error> take_swap_lock(const fs::path& root) {
  SwapLock lock;
  const fs::path file = root / kSwapLockName;
  lock.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) return std::unexpected(io_error(file.string(), errno));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error(file.string(), errno));
  }
  return lock;
}

void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  fs::remove(root / kCurrentTempName, ec);
  const fs::path current = fs::canonical(root / kCurrentName, ec);
  const bool have_current = !ec;
  for (auto it = fs::directory_iterator(root / kVersionsName, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code cec;
    const fs::path entry = fs::canonical(it->path(), cec);
    // Without a readable "current" nothing is removed: it might be the installed one.
    if (!have_current || (!cec && entry == current)) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    log_line(root, "removed " + it->path().string() + (rec ? ": " + rec.message() : ""));
  }
}

std::expected<fs::path, Error> install_version(const fs::path& root, const fs::path& package,
                                               const Manifest& manifest, const StepHook& hook) {
  std::error_code ec;
  const fs::path versions = root / kVersionsName;
  fs::create_directories(versions, ec);
  if (ec) return std::unexpected(io_error(versions.string(), ec.value()));
  const fs::path old_current = fs::canonical(root / kCurrentName, ec);
  const bool had_current = !ec;

  // A fresh folder of its own: a name no earlier run can have used.
  const std::string folder = manifest.version_text + "-" + random_hex(4);
  const fs::path dir = versions / folder;
  if (hook) hook("unpack-started");
  if (auto r = unpack_package(package, dir, hook); !r) return std::unexpected(r.error());
  sync_folder(versions);
  if (hook) hook("unpacked");

  // The swap: a new symlink renamed over "current" in one step.
  const fs::path temp_link = root / kCurrentTempName;
  fs::remove(temp_link, ec);
  const fs::path target = fs::path(kVersionsName) / folder;
  if (::symlink(target.c_str(), temp_link.c_str()) != 0 ||
      ::rename(temp_link.c_str(), (root / kCurrentName).c_str()) != 0) {
    const Error e = io_error("making " + folder + " the installed version", errno);
    fs::remove(temp_link, ec);
    fs::remove_all(dir, ec);
    return std::unexpected(e);
  }
  sync_folder(root);
  log_line(root, "installed version " + manifest.version_text + " in " + dir.string());
  if (hook) hook("swapped");

  if (had_current && old_current != fs::canonical(dir, ec)) {
    fs::remove_all(old_current, ec);
    log_line(root, "removed " + old_current.string() + (ec ? ": " + ec.message() : ""));
  }
  if (hook) hook("old-removed");
  return dir;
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

  std::error_code ec;
  fs::create_directories(root / kPackagesName, ec);
  if (ec) return std::unexpected(io_error(root.string(), ec.value()));
  auto lock = take_swap_lock(root);
  if (!lock) return std::unexpected(lock.error());
  remove_leftovers(root);

  // The staging id stays what it was: it names this installation to the feed.
  if (!fs::exists(root / kStagingIdName, ec)) {
    const std::string id = random_hex(16);
    const std::string uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
                             id.substr(16, 4) + "-" + id.substr(20);
    if (auto r = write_atomically(root / kStagingIdName, uuid + "\n", 0644); !r) return std::unexpected(r.error());
  }
  if (auto r = copy_atomically(updater_source, root / kUpdaterName, 0755); !r) return std::unexpected(r.error());

  auto dir = install_version(root, package, *manifest);
  if (!dir) return std::unexpected(dir.error());
  return open_installation(root, *dir);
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
