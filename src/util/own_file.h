// Files that live in directories other users can write to, such as /tmp:
// only a regular file of our own, which nobody else can write, is used.
// Anything else there was planted, and following it would read someone
// else's data or write through their link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Why the open file `fd` is not ours to trust ("not a regular file (a
// directory)", "owned by uid 65534, not uid 1000", "writable by group or
// others (mode 0666)"), or empty when it is.
std::string UntrustedReason(int fd);

// The content of our own file `path`, at most `max_bytes` of it. A file not
// to be trusted, or a longer one, is an error "<path>: <reason>" and leaves
// `errnum` alone; a failed system call sets it ("open <path>: <reason>").
Result<std::string> ReadOwnFile(const std::string& path, std::size_t max_bytes,
                                int* errnum = nullptr);

// Opens our own `path` for appending, creating it with mode 0600, and
// returns the descriptor. Errors as ReadOwnFile's.
Result<int> OpenOwnFileForAppend(const std::string& path, int* errnum = nullptr);

// Replaces `path` with a file holding `text`, mode 0600, through a new
// temporary file of a unique name beside it, so that nothing planted under
// a known name can block or redirect the write. The new file is forced to
// disk before the rename and the directory after it, so the replacement
// survives a power cut.
Error ReplaceFile(const std::string& path, std::string_view text);

}  // namespace util
