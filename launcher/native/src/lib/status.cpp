// Update-status events: the payload written by hand, so that pages get exactly the
// text below whatever JSON library the shell uses, and the download-progress relay.
#include "status.hpp"

#include <utility>

namespace launcher {

namespace {

constexpr std::string_view kEvent = "update-status";

// Length of the well-formed UTF-8 sequence at the start of `s`; 0 when ill-formed.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    needed = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() <= needed) return 0;
  for (std::size_t i = 1; i <= needed; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < lower || c > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
  }
  return needed + 1;
}

// Only '"', '\' and U+0000..U+001F are escaped; everything else goes out as it is.
// Error texts can carry bytes that are not UTF-8 (file names, say): each such byte
// becomes U+FFFD, since no JSON text can hold it and the event must still go out.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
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
    ++i;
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
