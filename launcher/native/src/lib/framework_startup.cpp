#include "framework_startup.hpp"

#include <update/update.hpp>

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace launcher {

namespace {

// The process's arguments after the program name, as the kernel holds them; the
// program's entry takes none of its own.
std::vector<std::string> launcher_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "reading the command line");
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The installer waits for this process; nothing of the launcher exists yet to clean up.
[[noreturn]] void end_process_now() {
  std::fflush(nullptr);
  ::_exit(0);
}

// Reads a marker and removes it, so that no program started later inherits it.
bool take_marker(const char* name) {
  const bool set = std::getenv(name) != nullptr;
  if (::unsetenv(name) != 0) throw std::system_error(errno, std::generic_category(), name);
  return set;
}

}  // namespace

void handle_framework_startup() {
  // 1.
  const std::vector<std::string> args = launcher_arguments();

  // 2. A hook call is the installer's, and it wants nothing done: no hook is ours.
  // The debug variable makes such a start an ordinary one.
  if (args.size() >= 2 && update::is_hook_argument(args[0])) {
    const char* debug = std::getenv(update::kDebugVariable);
    if (debug == nullptr || !is_utf8(debug)) end_process_now();
  }

  // 3. Outside an installation there is nothing to hand over, and nothing to say.
  auto installation = update::locate_installation();
  if (!installation) return;

  // 4. Both go, set or not; no first-run or restarted hook is registered.
  [[maybe_unused]] const bool first_run = take_marker(update::kFirstRunVariable);
  [[maybe_unused]] const bool restarted = take_marker(update::kRestartedVariable);

  // 5. A release downloaded earlier is applied before this version starts for real.
  // Every failure here leaves the installed version running.
  if (auto pending = update::find_pending_package(*installation)) {
    if (update::start_updater(*installation, pending->path, ::getpid(), args)) end_process_now();
  }

  // 6., 7. Nothing is registered for the first run or a restart.
}

}  // namespace launcher
