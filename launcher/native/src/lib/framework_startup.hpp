// The installer and update framework's start-up handling: its hook arguments, its
// marker variables, and a downloaded release waiting to be applied.
#pragma once

namespace launcher {

// Returns when start-up goes on; may end the process with code 0; may throw.
void handle_framework_startup();

}  // namespace launcher
