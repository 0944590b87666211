// The process's working directory as the user named it.
#pragma once

#include <string>

#include "util/error.h"

namespace util {

// Returns the working directory: $PWD when it is an absolute path naming the
// same directory as ".", so that a directory entered through a symbolic link
// keeps the link's name; otherwise the path the kernel reports.
Result<std::string> WorkingDirectory();

}  // namespace util
