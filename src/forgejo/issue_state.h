// What Forgejo says of one issue or pull request: its title, whether it is
// open, and whether it is a pull request that was merged.
#pragma once

#include <cstdint>
#include <string>

#include "forgejo/api_get.h"
#include "util/error.h"

namespace forgejo {

struct issueState {
  std::string Title{};
  std::string State{};  // "open" or "closed"
  bool Pull = false;    // a pull request
  bool Merged = false;  // a pull request that was merged (and so is closed)
};

// GETs repos/REPO/issues/NUMBER, which answers for pull requests too (with
// a "pull_request" member). Any status but 200 fails with "Forgejo returned
// HTTP <status>: <body>"; a body that does not read, or one without a state,
// fails too. Transport failures come back unchanged.
util::Result<issueState> FetchIssueState(const APIAccess& api, const std::string& repo,
                                         int64_t number);

}  // namespace forgejo
