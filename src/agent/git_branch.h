// The branch checked out in a git work tree, read from its HEAD file
// without running git, so that it costs a request nothing to ask.
#pragma once

#include <string>

#include "util/error.h"

namespace agent {

// The branch whose HEAD is checked out in the work tree holding `dir` (the
// nearest directory from `dir` up that has a .git directory, or a .git file
// naming the linked work tree's own git directory). Fails when there is no
// work tree or its HEAD is detached.
util::Result<std::string> checkedOutBranch(const std::string& dir);

}  // namespace agent
