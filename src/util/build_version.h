// Which build of orvane this is.
#pragma once

#include <string_view>

namespace util {

// The build's version: the ORVANE_VERSION setting of CMake when given, else
// what `git describe --always --dirty` said of the source tree at build
// time (the commit, "-dirty" with uncommitted changes), else "unknown".
std::string_view BuildVersion();

}  // namespace util
