// How the dispatcher acknowledges its decisions: a comment on the issue.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace dispatcher {

// Posts a Markdown comment on an issue of a repository ("owner/name").
// Called from many request handlers at once, so implementations must be
// safe for concurrent use.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual util::Error PostComment(const std::string& repo, int64_t issue,
                                  const std::string& body) = 0;
};

}  // namespace dispatcher
