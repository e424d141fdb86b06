// Texts such as file paths, written for people in quoted form.
#pragma once

#include <string>
#include <string_view>

namespace app_lib {

// `text` in double quotes: backslash and quote escaped; tab, CR, LF and NUL as \t \r \n \0;
// other control characters (U+0000–U+001F, U+007F–U+009F) as \u{hex}; bytes that are not
// UTF-8 as \xHH. Everything else is kept as it is.
std::string quoted_form(std::string_view text);

}  // namespace app_lib
