// How wide the terminal that output goes to is.
#pragma once

#include <cstddef>
#include <cstdio>

namespace util {

// Columns of `out`: $COLUMNS when it holds a positive number, else the
// terminal's width when `out` is a terminal, else 0 (no limit: output to a
// file or a pipe is not cut).
std::size_t TerminalWidth(std::FILE* out);

}  // namespace util
