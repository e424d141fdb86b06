// The updater's command handler: matches the name and starts the command as a task.
#pragma once

#include "flash.hpp"

#include <shell/shell.hpp>

namespace app_lib {

bool dispatch_command(shell::Invoke invoke);

// What the page's flash_device calls run with: port 80, 120 s for each send and
// receive, 10 s with the connection held open after "200 OK".
FlashOptions page_flash_options();

}  // namespace app_lib
