// Reason phrases of the registered HTTP status codes.
#pragma once

#include <optional>
#include <string_view>

namespace app_lib {

// The phrase registered for `code` (404 → "Not Found"); none for a code without one.
std::optional<std::string_view> registered_reason_phrase(long code);

}  // namespace app_lib
