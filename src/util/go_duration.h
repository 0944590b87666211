// Durations as command-line flags write them: "300ms", "1.5h", "2h45m",
// with units ns, us (or µs), ms, s, m and h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Parses a possibly signed sequence of decimal numbers, each with an
// optional fraction and a unit; "0" alone needs none. Fails with
// `time: invalid duration "x"` and the like.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form that reads back the same: "0s", "1.5s", "1m0s",
// "2h45m0s", "300ms".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace util
