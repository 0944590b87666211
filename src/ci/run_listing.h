// The newest runs of a branch or pull request, right on every supported
// Forgejo: from the runs listing where the server filters and orders it
// (v15 on), else built from the tasks listing, which every version since v8
// serves newest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ci/runs.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "util/error.h"

namespace ci {

// How a listing was made, for saying what it cannot know.
enum class ListingSource {
  kRunsFilter,     // the server's ref filter and order (v15 on)
  kTasksAndRuns,   // run numbers from the tasks, each run read by number (v12-v14)
  kTasksOnly,      // runs known only from their tasks (v8-v11)
};

struct runListing {
  std::vector<workflowRun> runs;  // newest first
  ListingSource source = ListingSource::kRunsFilter;
};

// The runs of `branch` (all runs whose ref is that branch: pushes,
// dispatches, schedules), newest first, at most 20.
util::Result<runListing> listBranchRuns(const forgejo::forgejoClient& client,
                                        const forgejo::ServerVersion& version,
                                        const std::string& branch);

// The runs of pull request `pr` whose head branch is `branch`: the
// branch's runs (as listBranchRuns), then the pull request's own runs
// ("#PR") among the repository's 50 newest, each run once.
util::Result<runListing> listPullRequestRuns(const forgejo::forgejoClient& client,
                                             const forgejo::ServerVersion& version, int64_t pr,
                                             const std::string& branch);

// The run with user-visible number `number`, as well as the server knows
// it: on v12 on the runs listing's record; before, built from its tasks
// (FromTasks set). Fails with "run N not found" when there is none.
util::Result<workflowRun> findRun(const forgejo::forgejoClient& client,
                                  const forgejo::ServerVersion& version, int64_t number);

// The web address of run `number`: "<server>/<owner>/<repo>/actions/runs/N".
std::string runWebURL(const forgejo::forgejoClient& client, int64_t number);

}  // namespace ci
