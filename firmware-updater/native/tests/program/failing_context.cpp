// The updater's start-up with a configuration builder that fails, as a build of the
// record can fail on the start-up thread.
#include "run_updater.hpp"

#include <expected>
#include <string>

int main() {
  shell::open_missing_standard_streams();
  app_lib::run_updater_with([]() -> std::expected<shell::Context, std::string> {
    return std::unexpected(std::string("the configuration could not be made"));
  });
}
