// Building error values inside the library.
#pragma once

#include <update/update.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace update {

// The most characters of outside input (a JSON token, a value or file name from the
// feed, an entry name from a package, a URL) that one error text quotes.
inline constexpr std::size_t kExcerptChars = 200;

// `text` when it has at most `max_chars` characters, else its first `max_chars`
// characters and "…". Cut between UTF-8 sequences only, so valid UTF-8 stays valid;
// a byte that starts no valid sequence counts as one character.
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

// An Io error for `errno`-style failure `error_number`: "<system message> (os error N)".
Error io_error(int error_number);

inline Error make_error(ErrorKind kind, std::string detail) { return Error{kind, std::move(detail), {}}; }

}  // namespace update
