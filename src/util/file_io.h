// Reading and writing whole files, with errors in the program's usual form
// ("open /x: permission denied").
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The whole content of `path`. On failure `errnum`, when given, receives
// the errno value (ENOENT for a missing file, EISDIR for a directory).
Result<std::string> ReadWholeFile(const std::string& path, int* errnum = nullptr);

// Creates or truncates `path` with permission bits `mode` (less the umask)
// and writes `text` to it.
Error WriteWholeFile(const std::string& path, std::string_view text, int mode = 0644);

}  // namespace util
