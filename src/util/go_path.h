// Slash-separated path names taken apart lexically, without touching the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Returns the shortest equivalent of `path`: repeated slashes merged, "."
// elements dropped, ".." elements resolved against the element before them
// (and dropped at the root). The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Returns the last element of `path`, trailing slashes ignored: "/" for a
// path of slashes only, "." for the empty path.
std::string PathBase(std::string_view path);

// Returns all but the last element of `path`, cleaned: the parent of "/a" is
// "/", of "/" is "/", of "a" is ".".
std::string PathDir(std::string_view path);

}  // namespace util
