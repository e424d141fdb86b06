#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace launcher {

void fatal_error(std::string_view message, const char* file_name, unsigned line) {
  // The source path from the repository root, whatever folder the build ran in.
  std::string_view file = file_name;
  if (auto at = file.rfind("launcher/native/"); at != std::string_view::npos) file.remove_prefix(at);
  std::fflush(stdout);
  std::fprintf(stderr, "thread 'main' panicked at %.*s:%u:\n%.*s\n", static_cast<int>(file.size()), file.data(), line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

}  // namespace launcher
