// Update-status events for the launcher's status page, and the relay that turns
// download progress from the update check into those events.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "update/channel.hpp"

namespace launcher {

// One state of the update check as the status page shows it.
struct UpdateStatus {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::int16_t> progress;
  std::optional<std::string> version;
};

// The event's payload text: keys status, message, progress, version in that order,
// absent fields as null, minimal escaping.
std::string update_status_json(const UpdateStatus& status);

// Sends "update-status" with the payload above to every page.
std::expected<void, std::string> emit_update_status(shell::App& app, UpdateStatus status);

// Forwards every progress value as a "downloading" status, in order, until every
// sender of the channel is gone. Runs on the caller's thread.
void relay_download_progress(shell::App& app, update::Receiver<std::int16_t> progress);

// The relay with emission passed in, so it can run without a window.
void relay_download_progress_to(const std::function<void(UpdateStatus)>& emit_status,
                                update::Receiver<std::int16_t> progress);

}  // namespace launcher
