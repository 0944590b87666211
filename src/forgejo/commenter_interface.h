// What posts a comment on an issue: the HTTP commenter, or a stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace forgejo {

// Posts a Markdown comment on an issue of a repository ("owner/name").
// Called from many request handlers at once, so implementations must be
// safe for concurrent use.
class Commenter {
 public:
  virtual ~Commenter() = default;
  virtual util::Error PostComment(const std::string& repo, int64_t issue,
                                  const std::string& body) = 0;
};

}  // namespace forgejo
