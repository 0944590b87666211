// Forgejo Actions runs and tasks as `ci logs` sees them: the records, and
// the queries that fetch them through a forgejoClient.
#pragma once

#include <cstdint>
#include <functional>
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
  std::string WorkflowID{};  // "workflow_id": the workflow's file name
  std::string Created{};     // "created": RFC 3339, "" when the server left it out
  // Set on runs known only from their tasks (servers without a runs
  // listing): ID, Status, Created and HTMLURL are then unknown.
  bool FromTasks = false;
};

// One task (job) of a run; its id names its log file.
struct ciTask {
  int64_t ID = 0;              // "id"
  std::string Name{};          // "name"
  int64_t RunNumber = 0;       // "run_number": the IndexInRepo of its run
  std::string HeadBranch{};    // "head_branch"
  std::string Status{};        // "status"
  std::string DisplayTitle{};  // "display_title"
  std::string Event{};         // "event"
  std::string WorkflowID{};    // "workflow_id"
  std::string CreatedAt{};     // "created_at"
  std::string StartedAt{};     // "run_started_at"
};

struct prHead {
  // "ref": the head branch while it exists; "refs/pull/N/head" once it is
  // deleted (and for forks and AGit pull requests).
  std::string Ref{};
  std::string Label{};  // "label": still the branch name then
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
  int64_t TotalCount = 0;  // "total_count": tasks in the whole listing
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

// Pages through the repository's tasks (newest first by task id on every
// version, 50 asked for a page) and hands each page to `visit` until it
// returns false, the listing's total_count is reached, a page is empty, or
// 500 tasks were examined. Pages may be shorter than asked for (a server's
// MAX_RESPONSE_ITEMS); that alone never ends the search.
util::Error scanTasks(const forgejo::forgejoClient& client,
                      const std::function<bool(const std::vector<ciTask>&)>& visit);

// The tasks of run `run_number`, in the server's order. Scans the tasks
// (see scanTasks) and stops after a page on which every task belongs to a
// run more than 100 numbers older: a re-run task of an old run, listed
// among the newest, does not end the search. A failed page fails the whole
// query.
util::Result<std::vector<ciTask>> tasksForRun(const forgejo::forgejoClient& client,
                                              int64_t run_number);

// The task with id `task_id`, found by scanning the tasks until ids fall
// below it; fails with "task N not found" when it is not listed.
util::Result<ciTask> taskByID(const forgejo::forgejoClient& client, int64_t task_id);

// The head branch of pull request `pr`: head.ref, or head.label when the
// ref is "refs/pull/N/head" (the branch was deleted); "" when the answer
// has neither.
util::Result<std::string> prBranch(const forgejo::forgejoClient& client, int64_t pr);

}  // namespace ci
