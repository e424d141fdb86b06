// What a program needs at start-up: the installer's hook arguments and a package
// that was downloaded earlier and still waits to be applied.
#include "layout.hpp"

namespace update {

bool is_hook_argument(std::string_view arg) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view hook : kHookArguments) {
    if (hook.size() != arg.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < arg.size(); ++i) same = lower(arg[i]) == hook[i];
    if (same) return true;
  }
  return false;
}

std::optional<PendingPackage> find_pending_package(const Installation& installation) {
  std::optional<PendingPackage> best;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(installation.packages, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only whole packages: the lock file and downloads still in progress are not.
    std::error_code sec;
    if (name.starts_with(".") || name.ends_with(pkg::kPartialSuffix) || !it->is_regular_file(sec)) continue;
    // Its manifest says what it is; one that cannot be read is left alone.
    auto manifest = pkg::read_package(it->path());
    if (!manifest || manifest->id != installation.manifest.id) continue;
    if (compare(manifest->version, installation.manifest.version) <= 0) continue;
    if (best && compare(manifest->version, best->version) <= 0) continue;
    best = PendingPackage{it->path(), manifest->version};
  }
  return best;
}

}  // namespace update
