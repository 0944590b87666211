// The double-quoted form that the program's messages use for names and
// values ("%q"): quotes and backslashes escaped, control and non-printable
// characters written as escapes, printable Unicode kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Returns `text` in double quotes, escaped. Invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view text);

// Returns the single byte `c` as a character literal in single quotes, the
// form used in messages about one-letter flags: 'x'.
std::string QuoteChar(char c);

}  // namespace util
