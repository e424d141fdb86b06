#include "launcher.hpp"

#include <shell/base.hpp>

// The program entry: everything happens in the launcher library.
int main() {
  shell::open_missing_standard_streams();
  launcher::launcher_main();
}
