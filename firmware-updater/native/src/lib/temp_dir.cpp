#include "temp_dir.hpp"

#include <shell/base.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace app_lib {
namespace {

// Only a folder that this user alone can enter: a shared one lets others replace the image.
bool private_folder(const char* dir) {
  struct stat st {};
  if (::stat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// The same, for a name in the shared /tmp: the entry itself must be that folder, not a
// link that someone else placed there (sticky /tmp lets only its owner move it later).
bool own_real_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

std::expected<std::filesystem::path, std::string> own_folder_in_shared_tmp() {
  const std::filesystem::path named = "/tmp/quvex-firmware-updater-" + std::to_string(::geteuid());
  if (::mkdir(named.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(shell::os_error_text(errno));
  if (own_real_folder(named)) return named;

  // Someone else holds the name (or it is no folder of ours): a name nobody can foresee,
  // kept for the rest of the run so that every download goes to the same place.
  static std::mutex lock;
  static std::filesystem::path fresh;
  const std::lock_guard guard(lock);
  if (!fresh.empty() && own_real_folder(fresh)) return fresh;
  std::string pattern = named.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(shell::os_error_text(errno));
  if (!own_real_folder(pattern)) return std::unexpected(shell::os_error_text(EACCES));
  fresh = pattern;
  return fresh;
}

}  // namespace

std::expected<std::filesystem::path, std::string> temp_folder() {
  std::error_code ec;
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir && std::filesystem::is_directory(dir, ec)) {
    auto full = std::filesystem::absolute(dir, ec);
    if (!ec) return full;
  }
  // The runtime folder is an absolute path by definition; anything else is ignored.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/' && private_folder(dir))
    return std::filesystem::path(dir);
  return own_folder_in_shared_tmp();
}

}  // namespace app_lib
