// Forgejo Actions runs and tasks as `ci logs` sees them: the records, and
// the queries that fetch them through a forgejoClient.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forgejo/client.h"
#include "util/error.h"
#include "util/json_read.h"

namespace ci {

// One Actions run. A run has an id and, separately, the number users know
// it by within the repository.
struct workflowRun {
  int64_t ID = 0;           // "id"
  int64_t IndexInRepo = 0;  // "index_in_repo"
  std::string PrettyRef{};  // "prettyref": "#N" marks pull request N's runs
  std::string Title{};      // "title"
  std::string Status{};     // "status"
  std::string Event{};      // "event"
  std::string HTMLURL{};    // "html_url"
};

// One task (job) of a run; its id names its log file.
struct ciTask {
  int64_t ID = 0;              // "id"
  std::string Name{};          // "name"
  int64_t RunNumber = 0;       // "run_number": the IndexInRepo of its run
  std::string HeadBranch{};    // "head_branch"
  std::string Status{};        // "status"
  std::string DisplayTitle{};  // "display_title"
};

struct prHead {
  std::string Ref{};  // "ref": the pull request's head branch
};

struct prResponse {
  prHead Head{};  // "head"
};

// Runs and tasks both arrive under "workflow_runs".
struct runsReply {
  std::vector<workflowRun> WorkflowRuns{};
};
struct tasksReply {
  std::vector<ciTask> WorkflowRuns{};
};

util::Error ReadJson(const util::JsonValue& json, workflowRun& run);
util::Error ReadJson(const util::JsonValue& json, ciTask& task);
util::Error ReadJson(const util::JsonValue& json, prHead& head);
util::Error ReadJson(const util::JsonValue& json, prResponse& pr);
util::Error ReadJson(const util::JsonValue& json, runsReply& reply);
util::Error ReadJson(const util::JsonValue& json, tasksReply& reply);

// The push runs of `branch` (its ref "refs/heads/BRANCH"), at most 20, in
// the server's order.
util::Result<std::vector<workflowRun>> runsForBranch(const forgejo::forgejoClient& client,
                                                     const std::string& branch);

// The runs of pull request `pr` whose head branch is `branch`: the
// branch's runs first, then those among the repository's 50 latest runs
// whose PrettyRef is exactly "#PR", each run once.
util::Result<std::vector<workflowRun>> runsForPR(const forgejo::forgejoClient& client, int64_t pr,
                                                 const std::string& branch);

// The run with user-visible number `index`; fails with "run N not found"
// when the server lists none.
util::Result<workflowRun> runByIndex(const forgejo::forgejoClient& client, int64_t index);

// The tasks of run `run_number`, in the server's order. Pages through the
// repository's tasks (newest first, 50 a page, at most 10 pages) and stops
// early at a short or empty page, or once a page ends more than 100 runs
// below the one sought. A failed page fails the whole query.
util::Result<std::vector<ciTask>> tasksForRun(const forgejo::forgejoClient& client,
                                              int64_t run_number);

// The head branch of pull request `pr`; "" when the answer has none.
util::Result<std::string> prBranch(const forgejo::forgejoClient& client, int64_t pr);

}  // namespace ci
