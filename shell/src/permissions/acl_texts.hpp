// Rejection texts of page calls, shared by the permission test and the call routing.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The shell's internal command that fetches data sent over a channel; never tested.
inline constexpr std::string_view kFetchChannelDataCommand = "plugin:__shell|fetch_channel_data";

// "Command {} not allowed by ACL", with the whole name as sent.
std::string not_allowed_text(std::string_view name);
// "plugin {} not found", with the plugin's name.
std::string plugin_not_found_text(std::string_view plugin);
// "Command {} not found": the own command's name as sent, or a plugin command's name
// alone (the text after the "|").
std::string command_not_found_text(std::string_view command);

// Glob match of a whole text: '*' any run, '?' one byte, '[...]' one byte of a set
// ("[!...]" or "[^...]" negated, "a-z" ranges); every other byte stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
