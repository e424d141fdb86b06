// Whether a text has the form of an upload's boundary.
#pragma once

#include <algorithm>
#include <string_view>

inline bool is_form_boundary(std::string_view text) {
  constexpr std::string_view start = "----WebKitFormBoundary";
  return text.size() == start.size() + 16 && text.starts_with(start) &&
         std::all_of(text.begin() + start.size(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}
