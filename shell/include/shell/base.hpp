// What every program of the project shares with nothing of GTK in it, so that the
// command-line tools link it as well as the two programs: the standard streams made
// safe, and the texts of system failures and of bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed.
// Otherwise the next descriptor opened (the display connection, an event descriptor)
// takes that number, and what is written to standard output or error goes into it.
// The first statement of main.
void open_missing_standard_streams();

// "<system message> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The bytes as UTF-8 text, with U+FFFD in place of each maximal ill-formed
// subsequence (the replacement practice the Unicode standard recommends).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace shell
