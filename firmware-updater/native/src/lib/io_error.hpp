// Error texts of failed writes, as the commands report them; the system's own texts
// are shell::os_error_text.
#pragma once

namespace app_lib {

// What a write that makes no progress reports.
inline constexpr const char* kWriteZero = "failed to write whole buffer";

}  // namespace app_lib
