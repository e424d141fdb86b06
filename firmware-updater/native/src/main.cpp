#include "run_updater.hpp"

// The program entry: everything happens in the back end library.
int main() { app_lib::run_updater(); }
