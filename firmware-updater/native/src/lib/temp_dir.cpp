#include "temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace app_lib {
namespace {

// Only a folder that this user alone can enter: a shared one lets others replace the image.
bool private_folder(const char* dir) {
  struct stat st {};
  if (::stat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::filesystem::path temp_folder() {
  std::error_code ec;
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir && std::filesystem::is_directory(dir, ec)) {
    auto full = std::filesystem::absolute(dir, ec);
    if (!ec) return full;
  }
  // The runtime folder is an absolute path by definition; anything else is ignored.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/' && private_folder(dir)) return dir;
  return "/tmp";
}

}  // namespace app_lib
