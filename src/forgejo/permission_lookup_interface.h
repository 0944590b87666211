// What answers the question of a user's access to a repository: the HTTP
// lookup, or a stand-in.
#pragma once

#include <string>

#include "util/error.h"

namespace forgejo {

// Asks Forgejo for a user's access level on a repository ("none", "read",
// "write", "admin" or "owner"). Called from many request handlers at once,
// so implementations must be safe for concurrent use.
class PermissionLookup {
 public:
  virtual ~PermissionLookup() = default;
  virtual util::Result<std::string> Permission(const std::string& repo,
                                               const std::string& user) = 0;
};

}  // namespace forgejo
