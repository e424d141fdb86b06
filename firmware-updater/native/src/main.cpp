#include "run_updater.hpp"

#include <shell/base.hpp>

// The program entry: everything happens in the back end library.
int main() {
  shell::open_missing_standard_streams();
  app_lib::run_updater();
}
