// Secrets read from files, so that they never show on a command line: the
// Forgejo token (`--forgejo-token-file`) and the webhook secret
// (`--webhook-secret-file`). The files are held to the rules of the other
// files the services read: whoever could plant or change the token file
// would have the dispatcher's comments and lookups sent with a token of
// their own, and whoever could change the secret could sign events.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace forgejo {

// No token or secret comes near this; a longer file is refused before it
// is read.
inline constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The one line in our own regular file `path` (not a link, not writable by
// group or others, at most kMaxTokenFileBytes), one trailing line end
// dropped. Errors name `flag`, the path and the reason, with `noun` for
// what the file holds: "--forgejo-token-file: /p: owned by uid 65534, not
// uid 1000", "--forgejo-token-file /p: the file holds no token".
util::Result<std::string> readSecretFile(std::string_view flag, const std::string& path,
                                         std::string_view noun);

// The token of `--forgejo-token-file`.
util::Result<std::string> readTokenFile(const std::string& path);

}  // namespace forgejo
