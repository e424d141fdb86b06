// Building error values inside the library.
#pragma once

#include <update/update.hpp>

#include <string>

namespace update {

// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// An Io error for `errno`-style failure `error_number`.
Error io_error(int error_number);

inline Error make_error(ErrorKind kind, std::string detail) { return Error{kind, std::move(detail), {}}; }

}  // namespace update
