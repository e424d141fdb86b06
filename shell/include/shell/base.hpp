// What every program of the project needs before anything else runs, with nothing of
// GTK in it, so that the command-line tools link it as well as the two programs.
#pragma once

namespace shell {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed.
// Otherwise the next descriptor opened (the display connection, an event descriptor)
// takes that number, and what is written to standard output or error goes into it.
// The first statement of main.
void open_missing_standard_streams();

}  // namespace shell
