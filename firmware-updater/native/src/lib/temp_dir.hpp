// The user's temporary folder, where the downloaded firmware image is kept.
#pragma once

#include <filesystem>

namespace app_lib {

// $TMPDIR when it names an existing directory; else $XDG_RUNTIME_DIR when it is an
// existing folder owned by this user with mode 0700 (no other local user can plant
// files there); else /tmp. Read afresh on every call.
std::filesystem::path temp_folder();

}  // namespace app_lib
