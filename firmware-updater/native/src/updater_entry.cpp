/*
 * Runs the updater with its usual configuration builder, generate_updater_context.
 */
#include "context.hpp"
#include "run_updater.hpp"

namespace app_lib {

void run_updater() { run_updater_with(updater::generate_updater_context); }

}  // namespace app_lib
