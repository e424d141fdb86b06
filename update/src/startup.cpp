// What a program needs at start-up: the installer's hook arguments and a package
// that was downloaded earlier and still waits to be applied.
#include "layout.hpp"

#include <cstdlib>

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
  namespace fs = std::filesystem;
  const fs::path& root = installation.root;
  // An installation made by an older version may be wider than its owner alone.
  for (const fs::path& dir : {root, root / pkg::kVersionsName, installation.packages}) pkg::narrow_folder(dir);
  // Restarted by the updater program after it installed nothing: whatever it would find
  // now is what the updater could not install a moment ago.
  const char* nothing_installed = std::getenv(pkg::kNothingInstalledVariable);
  const bool hand_over = !(nothing_installed && std::string_view(nothing_installed) == "1");
  ::unsetenv(pkg::kNothingInstalledVariable);
  // What a stopped run left is settled here only when nobody is at work: never waited for.
  if (auto lock = pkg::try_swap_lock(root)) {
    pkg::settle_pending_swap(root);
    pkg::remove_leftovers(root);
  }
  if (!hand_over) return std::nullopt;

  const auto refusals = pkg::read_refusals(root);
  std::optional<PendingPackage> best;
  std::error_code ec;
  for (auto it = fs::directory_iterator(installation.packages, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only whole packages: the lock file and downloads still in progress are not.
    std::error_code sec;
    if (name.starts_with(".") || name.ends_with(pkg::kPartialSuffix) || !it->is_regular_file(sec)) continue;
    // Its manifest says what it is; one that cannot be read is left alone.
    auto manifest = pkg::read_package(it->path());
    if (!manifest || manifest->id != installation.manifest.id) continue;
    if (compare(manifest->version, installation.manifest.version) <= 0) continue;
    if (best && compare(manifest->version, best->version) <= 0) continue;
    // One the updater could not install before is not handed to it again.
    if (!refusals.empty()) {
      auto hashes = pkg::hash_file(it->path());
      if (!hashes || pkg::find_refusal(refusals, hashes->sha256)) continue;
    }
    best = PendingPackage{it->path(), manifest->version};
  }
  return best;
}

}  // namespace update
