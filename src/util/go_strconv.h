// Number and bool parsing with the syntax and error texts that the program's
// flag messages show: "strconv.ParseInt: parsing \"x\": invalid syntax".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace util {

// Parses a signed 64-bit integer. With base 0 the prefix picks the base
// ("0x" hex, "0o" or a bare leading "0" octal, "0b" binary, else decimal) and
// underscores may separate digits; with base 10 only decimal digits count.
// A leading "+" or "-" is allowed either way.
Result<int64_t> ParseInt(std::string_view text, int base);

// Parses 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace util
