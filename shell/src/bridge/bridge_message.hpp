// Reading one page call off the bridge's message channel.
#pragma once

#include <shell/shell.hpp>

#include <jsc/jsc.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The deepest nesting of arrays and objects that a call's arguments may have. Reading,
// copying and writing a JSON value recurse once per level; this keeps every call far
// from the end of the main thread's stack, whatever the web engine lets through.
inline constexpr std::size_t kMaxArgumentNesting = 128;

struct BridgeMessage {
  std::string command;
  Payload payload;
};

struct MessageFault {
  bool refused = false;  // no or a wrong invoke key: never answered
  std::string text;      // else the rejection text
};

// The fields as the page sent them; absent where missing or of the wrong type.
struct MessageFields {
  std::optional<std::string> key, command, json_text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// Whether `given` is the invoke key; the time taken does not depend on where they differ.
bool same_key(std::string_view given, std::string_view invoke_key);

std::expected<BridgeMessage, MessageFault> decode_message(MessageFields fields, std::string_view invoke_key);
std::expected<BridgeMessage, MessageFault> read_message(JSCValue* value, std::string_view invoke_key);

}  // namespace shell
