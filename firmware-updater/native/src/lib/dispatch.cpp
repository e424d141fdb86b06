#include "dispatch.hpp"

#include "app_state.hpp"
#include "command_args.hpp"
#include "download.hpp"
#include "flash.hpp"

#include <memory>

namespace app_lib {

namespace {

void reply(const shell::Responder& responder, const CommandResult& result) {
  if (result) shell::resolve(responder, shell::json(*result));
  else shell::reject(responder, shell::json(result.error()));
}

// Registered before any page can call; a missing one answers with an error, not a crash.
std::expected<std::shared_ptr<AppState>, std::string> app_state(shell::Invoke& invoke) {
  std::shared_ptr<AppState> state = invoke.app ? shell::state<AppState>(*invoke.app) : nullptr;
  if (!state) return std::unexpected(std::string("state AppState is not managed"));
  return state;
}

// The tasks own the call; it is released when they end.
void run_download_firmware(shell::Invoke invoke) {
  // 1. Arguments; a bad one ends the call before the body runs.
  const auto args = read_download_firmware_args(invoke.payload, invoke.command);
  if (!args) return shell::reject(invoke.responder, shell::json(args.error()));
  // 2. Shared state.
  const auto state = app_state(invoke);
  if (!state) return shell::reject(invoke.responder, shell::json(state.error()));
  // 3.-4. The body's text is the answer.
  reply(invoke.responder, download_firmware(args->firmware_url, **state));
}

void run_flash_device(shell::Invoke invoke) {
  const auto args = read_flash_device_args(invoke.payload, invoke.command);
  if (!args) return shell::reject(invoke.responder, shell::json(args.error()));
  const auto state = app_state(invoke);
  if (!state) return shell::reject(invoke.responder, shell::json(state.error()));
  reply(invoke.responder, flash_device(args->ip, args->endpoint, **state, page_flash_options()));
}

}  // namespace

FlashOptions page_flash_options() {
  FlashOptions options;
  options.port = 80;
  options.io_timeout = std::chrono::milliseconds(120000);
  // The glasses unpack the image while the connection stays open.
  options.success_pause = std::chrono::seconds(10);
  return options;
}

bool dispatch_command(shell::Invoke invoke) {
  // Whole name, byte for byte; the arguments are the task's business. Both commands
  // block for as long as the network takes (a download has no time limit), so they run
  // on the growing blocking pool: the fixed workers stay free for every other call.
  if (invoke.command == "flash_device") {
    shell::spawn_blocking([call = std::move(invoke)]() mutable { run_flash_device(std::move(call)); });
    return true;
  }
  if (invoke.command == "download_firmware") {
    shell::spawn_blocking([call = std::move(invoke)]() mutable { run_download_firmware(std::move(call)); });
    return true;
  }
  // Not ours: the shell answers "Command {} not found".
  return false;
}

}  // namespace app_lib
