// The launcher's start-up with a configuration builder that fails, as a build of the
// record can fail on its thread.
#include "launcher.hpp"

#include <expected>
#include <string>

int main() {
  shell::open_missing_standard_streams();
  launcher::StartupParts parts;
  parts.generate = []() -> std::expected<shell::Context, std::string> {
    return std::unexpected(std::string("the configuration could not be made"));
  };
  launcher::launcher_main_with(parts);
}
