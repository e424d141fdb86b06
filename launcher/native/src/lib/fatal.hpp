// The launcher's end when start-up cannot go on.
#pragma once

#include <string_view>

namespace launcher {

inline constexpr int kFatalExitCode = 101;

// Writes the report of an unrecoverable failure on the main thread (where it was
// raised, then the message) to standard error and ends the process with code 101.
// The place is the caller's (builtins rather than std::source_location, which the
// fuzzing compiler's standard library lacks).
[[noreturn]] void fatal_error(std::string_view message, const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE());

}  // namespace launcher
