#include "ci/run_listing.h"

#include <algorithm>
#include <functional>
#include <map>

namespace ci {
namespace {

constexpr std::size_t kBranchRuns = 20;
constexpr int64_t kRecentRuns = 50;
// Newer runs than the newest task's are looked for one number at a time
// (a run no runner has picked up yet has no task); this many at most.
constexpr int kMaxProbes = 10;

// The runs the tasks listing shows, each with its newest task, by number
// from the newest.
using RunsSeen = std::map<int64_t, ciTask, std::greater<>>;

struct Wanted {
  std::string branch;
  std::string pr_key;  // "#N", or "" for a branch listing
};

bool Matches(const Wanted& wanted, std::string_view ref) {
  return ref == wanted.branch || (!wanted.pr_key.empty() && ref == wanted.pr_key);
}

// Scans the tasks until the wanted runs are known: 20 runs of the branch
// and, for a pull request, every run among the 50 newest, with a whole page
// of older runs read past them (a re-run task may list an old run among new
// ones, never the other way round).
util::Result<RunsSeen> ScanRuns(const forgejo::forgejoClient& client, const Wanted& wanted) {
  RunsSeen seen;
  int64_t newest = 0;
  util::Error failed = scanTasks(client, [&](const std::vector<ciTask>& page) {
    int64_t page_newest = INT64_MIN;
    for (const ciTask& task : page) {
      seen.emplace(task.RunNumber, task);
      newest = std::max(newest, task.RunNumber);
      page_newest = std::max(page_newest, task.RunNumber);
    }
    std::size_t branch_runs = 0;
    int64_t oldest_kept = INT64_MAX;
    for (const auto& [number, task] : seen) {
      if (task.HeadBranch != wanted.branch) continue;
      oldest_kept = number;
      if (++branch_runs == kBranchRuns) break;
    }
    const bool branch_done = branch_runs == kBranchRuns && page_newest < oldest_kept;
    const bool recent_done = wanted.pr_key.empty() || page_newest <= newest - kRecentRuns;
    return !(branch_done && recent_done);
  });
  if (failed) return failed;
  return seen;
}

// The branch's newest 20 runs, then (for a pull request) its own runs among
// the 50 newest, from records keyed by number.
std::vector<workflowRun> Select(const std::map<int64_t, workflowRun, std::greater<>>& runs,
                                const Wanted& wanted) {
  std::vector<workflowRun> selected;
  for (const auto& [number, run] : runs) {
    if (run.PrettyRef == wanted.branch && selected.size() < kBranchRuns) selected.push_back(run);
  }
  if (wanted.pr_key.empty() || runs.empty()) return selected;
  const int64_t newest = runs.begin()->first;
  for (const auto& [number, run] : runs) {
    if (number > newest - kRecentRuns && run.PrettyRef == wanted.pr_key) selected.push_back(run);
  }
  return selected;
}

workflowRun FromTask(const forgejo::forgejoClient& client, const ciTask& task) {
  workflowRun run;
  run.IndexInRepo = task.RunNumber;
  run.PrettyRef = task.HeadBranch;
  run.Title = task.DisplayTitle;
  run.Event = task.Event;
  run.WorkflowID = task.WorkflowID;
  run.HTMLURL = runWebURL(client, task.RunNumber);
  run.FromTasks = true;
  return run;
}

util::Result<runListing> ListFromTasks(const forgejo::forgejoClient& client,
                                       const forgejo::ServerVersion& version,
                                       const Wanted& wanted) {
  util::Result<RunsSeen> seen = ScanRuns(client, wanted);
  if (!seen.ok()) return seen.error();
  std::map<int64_t, workflowRun, std::greater<>> runs;
  runListing listing;
  if (!version.AtLeast(12)) {
    listing.source = ListingSource::kTasksOnly;
    for (const auto& [number, task] : seen.value()) runs.emplace(number, FromTask(client, task));
    listing.runs = Select(runs, wanted);
    return listing;
  }
  // The runs listing can still find one run by its number: read the record
  // of every run the tasks point at, and look past the newest task for runs
  // that no runner has picked up yet.
  listing.source = ListingSource::kTasksAndRuns;
  const int64_t newest = seen.value().empty() ? 0 : seen.value().begin()->first;
  for (int probe = 1; probe <= kMaxProbes; ++probe) {
    util::Result<workflowRun> run = runByIndex(client, newest + probe);
    if (!run.ok()) break;
    runs.emplace(newest + probe, std::move(run).value());
  }
  for (const auto& [number, task] : seen.value()) {
    if (!Matches(wanted, task.HeadBranch)) continue;
    util::Result<workflowRun> run = runByIndex(client, number);
    if (!run.ok()) {
      // A run deleted since its task was listed is simply gone.
      if (run.error().message().ends_with(" not found")) continue;
      return run.error();
    }
    runs.emplace(number, std::move(run).value());
  }
  // Numbers that the tasks showed but whose runs do not match only mark
  // where the 50 newest begin.
  for (const auto& [number, task] : seen.value()) {
    if (!Matches(wanted, task.HeadBranch)) runs.emplace(number, FromTask(client, task));
  }
  listing.runs = Select(runs, wanted);
  return listing;
}

}  // namespace

std::string runWebURL(const forgejo::forgejoClient& client, int64_t number) {
  return "https://" + client.host + "/" + client.repo + "/actions/runs/" + std::to_string(number);
}

util::Result<runListing> listBranchRuns(const forgejo::forgejoClient& client,
                                        const forgejo::ServerVersion& version,
                                        const std::string& branch) {
  if (!version.AtLeast(15)) return ListFromTasks(client, version, Wanted{branch, ""});
  util::Result<std::vector<workflowRun>> runs = runsForBranch(client, branch);
  if (!runs.ok()) return runs.error();
  return runListing{std::move(runs).value(), ListingSource::kRunsFilter};
}

util::Result<runListing> listPullRequestRuns(const forgejo::forgejoClient& client,
                                             const forgejo::ServerVersion& version, int64_t pr,
                                             const std::string& branch) {
  if (!version.AtLeast(15)) {
    // Built by appending: "#" + std::to_string(...) trips a false -Wrestrict in g++ 12.
    std::string key = "#";
    key += std::to_string(pr);
    return ListFromTasks(client, version, Wanted{branch, key});
  }
  util::Result<std::vector<workflowRun>> runs = runsForPR(client, pr, branch);
  if (!runs.ok()) return runs.error();
  return runListing{std::move(runs).value(), ListingSource::kRunsFilter};
}

util::Result<workflowRun> findRun(const forgejo::forgejoClient& client,
                                  const forgejo::ServerVersion& version, int64_t number) {
  if (version.AtLeast(12)) return runByIndex(client, number);
  util::Result<std::vector<ciTask>> tasks = tasksForRun(client, number);
  if (!tasks.ok()) return tasks.error();
  if (tasks.value().empty()) return util::Error("run " + std::to_string(number) + " not found");
  return FromTask(client, tasks.value().front());
}

}  // namespace ci
