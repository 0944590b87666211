// Messages for failed system calls, in the lower-case form the program's
// errors use: "stat /x: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Returns the text for an errno value, lower-case first letter:
// "no such file or directory".
std::string ErrnoText(int errnum);

// Returns the error "<operation>: <errno text>", or with a path
// "<operation> <path>: <errno text>".
Error SystemError(std::string_view operation, int errnum);
Error SystemError(std::string_view operation, std::string_view path,
                  int errnum);

}  // namespace util
