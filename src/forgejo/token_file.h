// The Forgejo token read from a file (`--forgejo-token-file`), so that it
// never shows on a command line. The file is held to the rules of the other
// files the services read: whoever could plant or change it would have the
// dispatcher's comments and lookups sent with a token of their own.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace forgejo {

// No token comes near this; a longer file is refused before it is read.
inline constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The token in our own regular file `path` (not a link, not writable by
// group or others, at most kMaxTokenFileBytes), one trailing line end
// dropped. Errors name the path and the reason: "--forgejo-token-file:
// /p: owned by uid 65534, not uid 1000", "--forgejo-token-file /p: the
// file holds no token".
util::Result<std::string> readTokenFile(const std::string& path);

}  // namespace forgejo
