#include "ci/runs.h"

#include <unordered_set>

#include "forgejo/url.h"

namespace ci {
namespace {

constexpr int kTaskPageSize = 50;
constexpr int kMaxTaskPages = 10;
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
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, prHead& head) {
  return util::JsonObjectReader(json).Field("ref", head.Ref).Read();
}

util::Error ReadJson(const util::JsonValue& json, prResponse& pr) {
  return util::JsonObjectReader(json).Field("head", pr.Head).Read();
}

util::Error ReadJson(const util::JsonValue& json, runsReply& reply) {
  return util::JsonObjectReader(json).Field("workflow_runs", reply.WorkflowRuns).Read();
}

util::Error ReadJson(const util::JsonValue& json, tasksReply& reply) {
  return util::JsonObjectReader(json).Field("workflow_runs", reply.WorkflowRuns).Read();
}

util::Result<std::vector<workflowRun>> runsForBranch(const forgejo::forgejoClient& client,
                                                     const std::string& branch) {
  const std::string ref = forgejo::QueryEscape("refs/heads/" + branch);
  runsReply reply;
  if (util::Error failed =
          client.get(RepoPath(client) + "/actions/runs?ref=" + ref + "&limit=20", reply)) {
    return failed;
  }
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
  for (const workflowRun& run : runs) seen.insert(run.ID);
  for (workflowRun& run : recent.WorkflowRuns) {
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
    return util::Error("run " + std::to_string(index) + " not found");
  }
  return std::move(reply.WorkflowRuns.front());
}

util::Result<std::vector<ciTask>> tasksForRun(const forgejo::forgejoClient& client,
                                              int64_t run_number) {
  // Without a representable lower bound no page is old enough to stop at.
  int64_t oldest_wanted = 0;
  const bool has_bound = !__builtin_sub_overflow(run_number, kRunNumberWindow, &oldest_wanted);
  std::vector<ciTask> tasks;
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    tasksReply reply;
    if (util::Error failed =
            client.get(RepoPath(client) + "/actions/tasks?limit=" + std::to_string(kTaskPageSize) +
                           "&page=" + std::to_string(page),
                       reply)) {
      return failed;
    }
    const std::vector<ciTask>& listed = reply.WorkflowRuns;
    for (const ciTask& task : listed) {
      if (task.RunNumber == run_number) tasks.push_back(task);
    }
    if (listed.empty()) break;
    if (has_bound && listed.back().RunNumber < oldest_wanted) break;
    if (listed.size() < static_cast<std::size_t>(kTaskPageSize)) break;
  }
  return tasks;
}

util::Result<std::string> prBranch(const forgejo::forgejoClient& client, int64_t pr) {
  prResponse response;
  if (util::Error failed =
          client.get(RepoPath(client) + "/pulls/" + std::to_string(pr), response)) {
    return failed;
  }
  return std::move(response.Head.Ref);
}

}  // namespace ci
