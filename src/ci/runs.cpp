/*
 * Fetches Actions runs, tasks and a pull request's head branch from Forgejo's REST API and decodes
 * them into plain records. Runs are asked for by branch, by pull request or by number, each with a
 * fixed limit. Task lookups go through scanTasks, which pages through the listing and hands each
 * page to a callback that decides whether to go on. tasksForRun and taskByID build on it and use
 * the newest-first order to stop early, so both depend on that order.
 */
#include "ci/runs.h"

#include <optional>
#include <unordered_set>

#include "forgejo/url.h"

namespace ci {
namespace {

constexpr int kTaskPageSize = 50;
// Checked before each page is requested, so a scan may pass it by part of a page: after 480 tasks
// one more page is still read.
constexpr std::size_t kMaxTasksExamined = 500;
// Tasks are listed newest first; once a page reaches runs this much older
// than the one sought, its tasks cannot come later.
constexpr int64_t kRunNumberWindow = 100;

std::string RepoPath(const forgejo::forgejoClient& client) { return "repos/" + client.repo; }

}  // namespace

util::Error ReadJson(const util::JsonValue& json, workflowRun& run) {
  return util::JsonObjectReader(json)
      .Field("id", run.ID)
      .Field("index_in_repo", run.IndexInRepo)
      .Field("prettyref", run.PrettyRef)
      .Field("title", run.Title)
      .Field("status", run.Status)
      .Field("event", run.Event)
      .Field("html_url", run.HTMLURL)
      .Field("workflow_id", run.WorkflowID)
      .Field("created", run.Created)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, ciTask& task) {
  return util::JsonObjectReader(json)
      .Field("id", task.ID)
      .Field("name", task.Name)
      .Field("run_number", task.RunNumber)
      .Field("head_branch", task.HeadBranch)
      .Field("status", task.Status)
      .Field("display_title", task.DisplayTitle)
      .Field("event", task.Event)
      .Field("workflow_id", task.WorkflowID)
      .Field("created_at", task.CreatedAt)
      .Field("run_started_at", task.StartedAt)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, prHead& head) {
  return util::JsonObjectReader(json).Field("ref", head.Ref).Field("label", head.Label).Read();
}

util::Error ReadJson(const util::JsonValue& json, prResponse& pr) {
  return util::JsonObjectReader(json).Field("head", pr.Head).Read();
}

util::Error ReadJson(const util::JsonValue& json, runsReply& reply) {
  return util::JsonObjectReader(json).Field("workflow_runs", reply.WorkflowRuns).Read();
}

// The tasks listing also puts its entries under "workflow_runs", though they are tasks and not
// runs.
util::Error ReadJson(const util::JsonValue& json, tasksReply& reply) {
  return util::JsonObjectReader(json)
      .Field("workflow_runs", reply.WorkflowRuns)
      .Field("total_count", reply.TotalCount)
      .Read();
}

util::Result<std::vector<workflowRun>> runsForBranch(const forgejo::forgejoClient& client,
                                                     const std::string& branch) {
  // The full ref is escaped as one value, so a "&" or "#" in a branch name cannot end the
  // parameter early.
  const std::string ref = forgejo::QueryEscape("refs/heads/" + branch);
  runsReply reply;
  if (util::Error failed =
          client.get(RepoPath(client) + "/actions/runs?ref=" + ref + "&limit=20", reply)) {
    return failed;
  }
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied.
  return std::move(reply.WorkflowRuns);
}

util::Result<std::vector<workflowRun>> runsForPR(const forgejo::forgejoClient& client, int64_t pr,
                                                 const std::string& branch) {
  util::Result<std::vector<workflowRun>> branch_runs = runsForBranch(client, branch);
  if (!branch_runs.ok()) return branch_runs.error();
  runsReply recent;
  if (util::Error failed = client.get(RepoPath(client) + "/actions/runs?limit=50", recent)) {
    return failed;
  }
  // The branch's push runs come first; the pull request's own runs are
  // only found among the latest runs, by their "#N" ref.
  std::string key = "#";
  key += std::to_string(pr);
  std::vector<workflowRun> runs = std::move(branch_runs).value();
  std::unordered_set<int64_t> seen;
  // Seeding the set with the branch's runs keeps a run that appears in both listings from being
  // added twice.
  for (const workflowRun& run : runs) seen.insert(run.ID);
  for (workflowRun& run : recent.WorkflowRuns) {
    // The ref is compared first, so only matching runs enter the set. insert(...).second is false
    // for an id already there, which also drops repeats within the recent list.
    if (run.PrettyRef == key && seen.insert(run.ID).second) runs.push_back(std::move(run));
  }
  return runs;
}

util::Result<workflowRun> runByIndex(const forgejo::forgejoClient& client, int64_t index) {
  runsReply reply;
  if (util::Error failed = client.get(
          RepoPath(client) + "/actions/runs?run_number=" + std::to_string(index) + "&limit=1",
          reply)) {
    return failed;
  }
  if (reply.WorkflowRuns.empty()) {
    // ListFromTasks in run_listing.cpp recognises a deleted run by the ending " not found", so
    // this wording must stay in step with it.
    return util::Error("run " + std::to_string(index) + " not found");
  }
  return std::move(reply.WorkflowRuns.front());
}

// Calls visit with each page until it returns false, which ends the scan without an error. An
// empty page ends it before visit is called, so callbacks may rely on at least one task. Reaching
// the cap on examined tasks is not an error either, so callers cannot tell it from the end of the
// list.
util::Error scanTasks(const forgejo::forgejoClient& client,
                      const std::function<bool(const std::vector<ciTask>&)>& visit) {
  std::size_t examined = 0;
  for (int page = 1; examined < kMaxTasksExamined; ++page) {
    tasksReply reply;
    if (util::Error failed =
            client.get(RepoPath(client) + "/actions/tasks?limit=" + std::to_string(kTaskPageSize) +
                           "&page=" + std::to_string(page),
                       reply)) {
      return failed;
    }
    const std::vector<ciTask>& listed = reply.WorkflowRuns;
    if (listed.empty()) break;
    examined += listed.size();
    if (!visit(listed)) break;
    // The server pages by the size it serves, which may be below the size
    // asked for; only the total says whether more pages follow.
    if (reply.TotalCount > 0 && examined >= static_cast<std::size_t>(reply.TotalCount)) break;
  }
  return util::Error();
}

// Collects the tasks in listing order, newest first. No match gives an empty vector and not an
// error; findRun turns that into its own message.
util::Result<std::vector<ciTask>> tasksForRun(const forgejo::forgejoClient& client,
                                              int64_t run_number) {
  // Without a representable lower bound no page is old enough to stop at.
  int64_t oldest_wanted = 0;
  const bool has_bound = !__builtin_sub_overflow(run_number, kRunNumberWindow, &oldest_wanted);
  std::vector<ciTask> tasks;
  util::Error failed = scanTasks(client, [&](const std::vector<ciTask>& listed) {
    // Starting from has_bound means that without a bound the scan never stops on age, whatever
    // oldest_wanted holds.
    bool all_older = has_bound;
    for (const ciTask& task : listed) {
      if (task.RunNumber == run_number) tasks.push_back(task);
      // For run 350 the bound is 250: a page holding only runs 249 and below ends the scan, while
      // a single task of run 260 keeps it going. One old run on a page is not enough, since a
      // re-run can list an old run among new ones. For run 30 the bound is -70, which no positive
      // run number falls below.
      if (task.RunNumber >= oldest_wanted) all_older = false;
    }
    return !all_older;
  });
  if (failed) return failed;
  return tasks;
}

// Searches only as far as scanTasks reads, so a task beyond that cap is reported as not found as
// well.
util::Result<ciTask> taskByID(const forgejo::forgejoClient& client, int64_t task_id) {
  std::optional<ciTask> found;
  util::Error failed = scanTasks(client, [&](const std::vector<ciTask>& listed) {
    for (const ciTask& task : listed) {
      if (task.ID == task_id) {
        // Copied, because the page it belongs to is gone once scanTasks moves on or returns.
        found = task;
        return false;
      }
    }
    // Ids only fall further down the list.
    return listed.back().ID > task_id;
  });
  if (failed) return failed;
  if (!found) return util::Error("task " + std::to_string(task_id) + " not found");
  return std::move(*found);
}

util::Result<std::string> prBranch(const forgejo::forgejoClient& client, int64_t pr) {
  prResponse response;
  if (util::Error failed =
          client.get(RepoPath(client) + "/pulls/" + std::to_string(pr), response)) {
    return failed;
  }
  // A head ref under refs/pull/ does not name a branch, so the label is returned in its place.
  if (response.Head.Ref.starts_with("refs/pull/")) return std::move(response.Head.Label);
  return std::move(response.Head.Ref);
}

}  // namespace ci
