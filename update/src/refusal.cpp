// Packages the updater program could not install. Each is recorded in root/refused.json
// by its SHA-256 and taken out of the packages folder, so that neither the start-up
// handling nor a later check hands the same package to the updater again: a release that
// cannot be installed is tried once, not at every start.
#include "layout.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update::pkg {

namespace {

// Ours alone and small; a file grown past this is not ours to trust.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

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

}  // namespace

std::vector<Refusal> read_refusals(const fs::path& root) {
  std::vector<Refusal> out;
  std::ifstream in(root / kRefusalsName, std::ios::binary);
  if (!in) return out;
  std::string text;
  text.resize(kMaxRecordBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordBytes) return out;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("refused") || !doc["refused"].is_array()) return out;
  for (const auto& entry : doc["refused"]) {
    if (!entry.is_object()) continue;
    const auto text_of = [&](const char* key) {
      return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
    };
    Refusal r{text_of("version"), lower(text_of("sha256")), bounded(text_of("reason"))};
    if (!r.sha256.empty()) out.push_back(std::move(r));
  }
  return out;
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
  auto hashes = opened ? hash_file(package) : std::unexpected(Error{ErrorKind::FileMissing, package.string(), {}});
  if (!hashes) {
    log_line(root, "cannot record the refusal of " + package.string() + ": " + error_text(hashes.error()));
    return;
  }

  // The newest last, one entry per package, the oldest dropped past the limit.
  auto refusals = read_refusals(root);
  std::erase_if(refusals, [&](const Refusal& r) { return r.sha256 == hashes->sha256; });
  refusals.push_back(Refusal{std::move(version), hashes->sha256, bounded(reason)});
  if (refusals.size() > kMaxRefusals)
    refusals.erase(refusals.begin(), refusals.end() - static_cast<std::ptrdiff_t>(kMaxRefusals));
  nlohmann::ordered_json doc = {{"refused", nlohmann::ordered_json::array()}};
  for (const Refusal& r : refusals)
    doc["refused"].push_back({{"version", r.version}, {"sha256", r.sha256}, {"reason", r.reason}});
  const std::string text = doc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (auto written = write_atomically(root / kRefusalsName, text, 0600); !written) {
    log_line(root, "cannot record the refusal of " + package.string() + ": " + error_text(written.error()));
    return;
  }
  log_line(root, "recorded the refusal of " + package.string() + " (SHA-256 " + hashes->sha256 + ")");

  // Set aside: a package of the packages folder goes, unless a download is at work there
  // (the record alone then keeps it from being tried).
  std::error_code ec;
  const fs::path packages = fs::canonical(root / kPackagesName, ec);
  if (ec || fs::canonical(package.parent_path(), ec) != packages || ec) return;
  const int lock = open_lock_file(packages / kPackagesLockName);
  if (lock < 0) return;
  struct stat now{};
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::stat(package.c_str(), &now) == 0 && now.st_dev == hashed.st_dev &&
      now.st_ino == hashed.st_ino && ::unlink(package.c_str()) == 0)
    log_line(root, "removed the refused package " + package.string());
  ::close(lock);
}

}  // namespace update::pkg
