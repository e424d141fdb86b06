// Update-status events: the payload written by hand, so that pages get exactly the
// text below whatever JSON library the shell uses, and the download-progress relay.
#include "status.hpp"

#include <shell/base.hpp>

#include <utility>

namespace launcher {

namespace {

constexpr std::string_view kEvent = "update-status";

// Only '"', '\' and U+0000..U+001F are escaped; everything else goes out as it is.
// Error texts can carry bytes that are not UTF-8 (file names, say): they become
// U+FFFD, since no JSON text can hold them and the event must still go out.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : shell::decode_utf8_lossy(text)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) write_string(out, *text);
  else out += "null";
}

}  // namespace

std::string update_status_json(const UpdateStatus& status) {
  std::string out;
  out.reserve(64 + status.status.size() + (status.message ? status.message->size() : 0) +
              (status.version ? status.version->size() : 0));
  out += "{\"status\":";
  write_string(out, status.status);
  out += ",\"message\":";
  write_text_or_null(out, status.message);
  out += ",\"progress\":";
  out += status.progress ? std::to_string(*status.progress) : "null";
  out += ",\"version\":";
  write_text_or_null(out, status.version);
  out += '}';
  return out;
}

std::expected<void, std::string> emit_update_status(shell::App& app, UpdateStatus status) {
  // 1. The payload text in a fresh buffer.
  std::string text = update_status_json(status);
  // 2. To every page, as written.
  auto sent = shell::emit_json_text(app, kEvent, std::move(text));
  // 3. The record goes with this scope.
  return sent;
}

void relay_download_progress_to(const std::function<void(UpdateStatus)>& emit_status,
                                update::Receiver<std::int16_t> progress) {
  // Every value in arrival order, repeats and out-of-range values included; the
  // receive ends only once every sender is gone and the queue is empty.
  while (const std::optional<std::int16_t> value = progress.receive()) {
    emit_status(UpdateStatus{"downloading", std::nullopt, *value, std::nullopt});
  }
}

void relay_download_progress(shell::App& app, update::Receiver<std::int16_t> progress) {
  relay_download_progress_to([&app](UpdateStatus status) { (void)emit_update_status(app, std::move(status)); },
                             std::move(progress));
}

}  // namespace launcher
