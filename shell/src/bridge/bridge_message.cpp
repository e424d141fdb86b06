// Reading one page call off the bridge's message channel.
#include "bridge_message.hpp"

#include <glib.h>

namespace shell {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    // As bytes: a C string would end at a NUL inside the text, and a command name
    // with one would then match the name before it.
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    if (bytes) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      out = data ? std::string(data, size) : std::string();
      g_bytes_unref(bytes);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

// The page sends raw bytes as base64 text: typed arrays do not survive the channel.
std::optional<std::vector<std::uint8_t>> bytes_property(JSCValue* object, const char* name) {
  auto text = string_property(object, name);
  if (!text) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!text->empty()) {
    gsize length = 0;
    guchar* data = g_base64_decode(text->c_str(), &length);
    if (data && length) out.assign(data, data + length);
    g_free(data);
  }
  return out;
}

// Whether arrays and objects in `text` nest deeper than `limit`; brackets inside
// strings do not count. Malformed text is left to the parser.
bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::expected<BridgeMessage, MessageFault> decode_message(MessageFields fields, std::string_view invoke_key) {
  if (!fields.key || !same_key(*fields.key, invoke_key)) return std::unexpected(MessageFault{true, {}});
  if (!fields.command) return std::unexpected(MessageFault{false, "invalid page call: no command name"});
  BridgeMessage m;
  m.command = std::move(*fields.command);
  if (fields.bytes) {
    m.payload = std::move(*fields.bytes);
  } else if (fields.json_text) {
    if (nests_deeper(*fields.json_text, kMaxArgumentNesting)) {
      return std::unexpected(MessageFault{false, "invalid page call: the arguments of " + m.command +
                                                     " nest deeper than " + std::to_string(kMaxArgumentNesting) +
                                                     " levels"});
    }
    json args = json::parse(*fields.json_text, nullptr, false);
    if (args.is_discarded()) {
      return std::unexpected(MessageFault{false, "invalid page call: the arguments of " + m.command + " are no JSON"});
    }
    m.payload = std::move(args);
  } else {
    return std::unexpected(MessageFault{false, "invalid page call: no arguments for " + m.command});
  }
  return m;
}

std::expected<BridgeMessage, MessageFault> read_message(JSCValue* value, std::string_view invoke_key) {
  MessageFields fields;
  if (value && jsc_value_is_object(value)) {
    fields.key = string_property(value, "key");
    // Nothing more is read from a message without the key.
    if (fields.key && same_key(*fields.key, invoke_key)) {
      fields.command = string_property(value, "cmd");
      fields.json_text = string_property(value, "json");
      fields.bytes = bytes_property(value, "base64");
    }
  }
  return decode_message(std::move(fields), invoke_key);
}

}  // namespace shell
