// Repository names as they may go into a request path: "owner/name", so
// that no name can reach another path of the API with the token.
#pragma once

#include <string_view>

#include "util/error.h"

namespace forgejo {

// Returns whether `repo` is "owner/name", each part one or more of
// A-Z a-z 0-9 . _ - and neither part "." nor "..".
bool ValidRepoName(std::string_view repo);

// Returns an error naming `repo` (quoted) and the rule when it is not a
// valid name, else no error.
util::Error CheckRepoName(std::string_view repo);

}  // namespace forgejo
