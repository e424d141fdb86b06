// Packages the updater program could not install. Each is recorded in root/refused.json
// by its SHA-256 and taken out of the packages folder, so that neither the start-up
// handling nor a later check hands the same package to the updater again: a release that
// cannot be installed is tried once, not at every start. A package that failed for a
// cause of the machine (a full disk) is deferred instead: kept aside under a hidden name
// and tried again once the cause looks gone.
#include "error.hpp"
#include "layout.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace update::pkg {

namespace {

// Ours and far smaller (ten bounded entries); what lies past this is not read.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// How long a deferred package waits when nothing shows that its cause is gone.
constexpr std::chrono::hours kDeferralWait{1};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// At most kMaxReasonBytes, cut before a UTF-8 sequence that would not fit whole.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxReasonBytes) return std::string(text);
  std::size_t end = kMaxReasonBytes - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool is_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads {"refused": [{"version", "sha256", "reason"}, ...]} entry by entry: each entry
// complete before a damage (or before the read limit cut the text) is kept.
struct RefusalReader : nlohmann::json_sax<nlohmann::json> {
  std::vector<Refusal> out;
  int depth = 0;             // of objects and arrays around the current value
  bool in_list = false;      // inside the top object's "refused" array
  std::string last_key;      // the last key read (a long one is none of ours)
  std::optional<Refusal> entry;

  bool value() {
    if (depth == 1) last_key.clear();
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (entry && depth == 3) {
      if (last_key == "version") entry->version = excerpt(s);
      else if (last_key == "sha256") entry->sha256 = lower(s);
      else if (last_key == "reason") entry->reason = bounded(s);
    }
    return value();
  }
  bool start_object(std::size_t) override {
    ++depth;
    if (in_list && depth == 3) entry = Refusal{};
    return true;
  }
  bool key(string_t& k) override {
    last_key = k.size() <= 16 ? k : std::string();
    return true;
  }
  bool end_object() override {
    if (entry && depth == 3) {
      if (is_sha256(entry->sha256)) out.push_back(std::move(*entry));
      entry.reset();
    }
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    if (depth == 2 && last_key == "refused") in_list = true;
    return true;
  }
  bool end_array() override {
    if (depth == 2) in_list = false;
    --depth;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The packages folder of `root` when `package` lies in it.
std::optional<fs::path> packages_folder_of(const fs::path& root, const fs::path& package) {
  std::error_code ec;
  const fs::path packages = fs::canonical(root / kPackagesName, ec);
  if (ec) return std::nullopt;
  const fs::path parent = fs::canonical(package.parent_path(), ec);
  if (ec || parent != packages) return std::nullopt;
  return packages;
}

// The errno that an Io error's text ends with, "(os error N)"; 0 when none.
int error_number_of(const Error& e) {
  const std::string_view text = e.detail;
  const auto open = text.rfind("(os error ");
  if (open == std::string_view::npos || !text.ends_with(")")) return 0;
  const std::string_view digits = text.substr(open + 10, text.size() - open - 11);
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

}  // namespace

std::vector<Refusal> read_refusals(const fs::path& root) {
  std::ifstream in(root / kRefusalsName, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(kMaxRecordBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  RefusalReader reader;
  (void)nlohmann::json::sax_parse(text, &reader);
  return std::move(reader.out);
}

std::optional<Refusal> find_refusal(const std::vector<Refusal>& refusals, std::string_view sha256) {
  const std::string wanted = lower(std::string(sha256));
  for (auto it = refusals.rbegin(); it != refusals.rend(); ++it)
    if (it->sha256 == wanted) return *it;
  return std::nullopt;
}

void refuse_package(const fs::path& root, const fs::path& package, std::string version, std::string_view reason) {
  // The file as it is now: its checksum is what a download or a later start compares.
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat hashed{};
  const bool opened = fd >= 0 && ::fstat(fd, &hashed) == 0;
  if (fd >= 0) ::close(fd);
  if (!opened) return;  // nothing there, nothing to record or set aside
  auto hashes = hash_file(package);
  if (!hashes) {
    log_line(root, "cannot record the refusal of " + package.string() + ": " + error_text(hashes.error()));
  } else {
    // The newest last, one entry per package, the oldest dropped past the limit.
    auto refusals = read_refusals(root);
    std::erase_if(refusals, [&](const Refusal& r) { return r.sha256 == hashes->sha256; });
    refusals.push_back(Refusal{excerpt(version), hashes->sha256, bounded(reason)});
    if (refusals.size() > kMaxRefusals)
      refusals.erase(refusals.begin(), refusals.end() - static_cast<std::ptrdiff_t>(kMaxRefusals));
    nlohmann::ordered_json doc = {{"refused", nlohmann::ordered_json::array()}};
    for (const Refusal& r : refusals)
      doc["refused"].push_back({{"version", r.version}, {"sha256", r.sha256}, {"reason", r.reason}});
    const std::string text = doc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (auto written = write_atomically(root / kRefusalsName, text, 0600); !written)
      log_line(root, "cannot record the refusal of " + package.string() + ": " + error_text(written.error()));
    else
      log_line(root, "recorded the refusal of " + package.string() + " (SHA-256 " + hashes->sha256 + ")");
  }

  // Set aside, recorded or not (a removal needs no space): a package of the packages
  // folder goes, unless a download is at work there (then the record alone, if any,
  // keeps it from being tried; the updater's restart hands nothing over either way).
  const auto packages = packages_folder_of(root, package);
  if (!packages) return;
  // A lock file that cannot even be made (no inode left) is held by no download either.
  const int lock = lock_file(*packages / kPackagesLockName, LOCK_EX | LOCK_NB);
  if (lock < 0 && errno == EWOULDBLOCK) return;
  struct stat now{};
  if (::stat(package.c_str(), &now) == 0 && now.st_dev == hashed.st_dev && now.st_ino == hashed.st_ino &&
      ::unlink(package.c_str()) == 0)
    log_line(root, "removed the refused package " + package.string());
  if (lock >= 0) ::close(lock);
}

void defer_package(const fs::path& root, const fs::path& package, const Error& failure) {
  const auto packages = packages_folder_of(root, package);
  if (!packages) return;
  const int lock = lock_file(*packages / kPackagesLockName, LOCK_EX | LOCK_NB);
  if (lock < 0 && errno == EWOULDBLOCK) return;  // a download at work; the restart hands nothing over
  auto hashes = hash_file(package);
  if (!hashes) {
    // Not even readable: set aside for good, as a refused package would be.
    if (::unlink(package.c_str()) == 0) log_line(root, "removed the unreadable package " + package.string());
  } else {
    // One deferred package at most: the older one goes first (which frees space, too).
    const fs::path aside =
        *packages / (std::string(kDeferredPrefix) + std::to_string(error_number_of(failure)) + "-" + hashes->sha256);
    remove_deferred(*packages, aside);
    if (::rename(package.c_str(), aside.c_str()) == 0) {
      // The time of the failure, from which the wait is counted.
      (void)::utimensat(AT_FDCWD, aside.c_str(), nullptr, 0);
      log_line(root, "set " + package.string() + " aside as " + aside.filename().string() +
                         " until the cause is gone: " + error_text(failure));
    } else if (::unlink(package.c_str()) == 0) {
      log_line(root, "removed the package " + package.string() + " (cannot set it aside): " + error_text(failure));
    }
  }
  if (lock >= 0) ::close(lock);
}

void remove_deferred(const fs::path& packages, const fs::path& except) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(packages, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    if (it->path().filename().string().starts_with(kDeferredPrefix) && it->path() != except)
      fs::remove(it->path(), rec);
  }
}

std::optional<Deferral> find_deferral(const fs::path& packages, std::string_view sha256) {
  const std::string wanted = lower(std::string(sha256));
  std::error_code ec;
  for (auto it = fs::directory_iterator(packages, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDeferredPrefix) || !name.ends_with("-" + wanted)) continue;
    const std::string_view digits =
        std::string_view(name).substr(kDeferredPrefix.size(), name.size() - kDeferredPrefix.size() - 65);
    Deferral d;
    d.file = it->path();
    (void)std::from_chars(digits.data(), digits.data() + digits.size(), d.error);
    struct stat st{};
    if (::stat(d.file.c_str(), &st) != 0) continue;
    const auto failed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    d.retry = std::chrono::system_clock::now() - failed >= kDeferralWait;
    // After no space or no inodes: tried again as soon as the unpacked package fits, with
    // a little to spare for the records (a file system that counts no inodes has f_files 0).
    struct statvfs vfs{};
    if (!d.retry && d.error == ENOSPC && ::statvfs(packages.c_str(), &vfs) == 0) {
      if (auto need = unpacked_size(d.file)) {
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        d.retry = free_bytes >= need->bytes + (std::uint64_t{1} << 20) &&
                  (vfs.f_files == 0 || vfs.f_favail >= need->entries + 16);
      }
    }
    return d;
  }
  return std::nullopt;
}

}  // namespace update::pkg
