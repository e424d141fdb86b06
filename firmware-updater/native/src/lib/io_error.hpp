// Error texts of operating-system failures, as the commands report them.
#pragma once

#include <string>

namespace app_lib {

// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// What a write that makes no progress reports.
inline constexpr const char* kWriteZero = "failed to write whole buffer";

}  // namespace app_lib
