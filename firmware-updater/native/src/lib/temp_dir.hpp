// The user's temporary folder, where the downloaded firmware image is kept.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app_lib {

// $TMPDIR when it names an existing directory; else $XDG_RUNTIME_DIR when it is an
// existing folder owned by this user with mode 0700 (no other local user can plant
// files there); else a folder of this user's own in the shared /tmp, never /tmp itself:
// "quvex-firmware-updater-<uid>", made with mode 0700 and used only while it is this
// user's real folder with that mode and no link; when another user holds that name,
// a fresh "quvex-firmware-updater-<uid>-XXXXXX" that this run keeps using. Read afresh
// on every call; the error is the system's text of why no folder could be made.
std::expected<std::filesystem::path, std::string> temp_folder();

}  // namespace app_lib
