// The updater's command handler: matches the name and starts the command as a task.
#pragma once

#include <shell/shell.hpp>

namespace app_lib {

bool dispatch_command(shell::Invoke invoke);

}  // namespace app_lib
