#include "launcher.hpp"

// The program entry: everything happens in the launcher library.
int main() { launcher::launcher_main(); }
