// `ci logs`: a repository's Actions runs, the tasks of one run, and task
// logs, read out of the Forgejo pod or, on v16 on, over REST. What one run
// of the command shows, by its flags.
#include "ci/logs_run.h"

#include <cstdio>
#include <string_view>

#include "ci/failed_run.h"
#include "ci/json_output.h"
#include "ci/run_listing.h"
#include "ci/runs.h"
#include "ci/tables.h"
#include "ci/task_logs.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "net/http_client.h"
#include "util/go_quote.h"
#include "util/control_escape.h"

namespace ci {
namespace {

// Says what a 403 means; other errors come back as they are.
util::Error ExplainForbidden(const util::Error& error) {
  if (error.message().starts_with("HTTP 403: ")) {
    return util::Error("the token may not read the Actions of this repository: " +
                       error.message());
  }
  return error;
}

// Gives a failed runs listing its meaning when the status says what it is.
// A 404 tells of a missing endpoint only when the server did not say its
// version; a known version was listed through endpoints it has, where a
// 404 means a repository that is not there or not readable.
util::Error ExplainRunsFailure(const forgejo::ServerVersion& version, const util::Error& error) {
  const std::string& message = error.message();
  if (message.starts_with("HTTP 404: ") && !version.known) {
    return util::Error("this Forgejo (" + version.Describe() +
                       ") has no runs listing (it came with v12): " + message);
  }
  return ExplainForbidden(error);
}

// A line under the table for what an older server's listing cannot know.
std::string ListingNote(const forgejo::ServerVersion& version, ListingSource source) {
  switch (source) {
    case ListingSource::kRunsFilter:
      return "";
    case ListingSource::kTasksAndRuns:
      return "\nThis Forgejo (" + version.Describe() +
             ") cannot list a branch's runs; they were found through their tasks, so a run that "
             "no runner has picked up yet is missing unless it is the newest.\n";
    case ListingSource::kTasksOnly:
      return "\nThis Forgejo (" + version.Describe() +
             ") has no runs listing; the runs were read from their tasks: STATUS ? is not known, "
             "and a run that no runner has picked up yet is missing.\n";
  }
  return "";
}

}  // namespace

// Prints the tasks of `flags.run`, or their logs with --logs.
util::Error LogsRun::ShowRun() {
  std::FILE* out = out_;
  util::Result<std::vector<ciTask>> tasks = tasksForRun(client_, flags_.run);
  if (!tasks.ok()) {
    if (util::Error refused = RefuseIfTooOld(tasks.error())) return refused;
    return util::Wrap("fetching tasks", ExplainForbidden(tasks.error()));
  }
  if (flags_.json && !flags_.logs) {
    WriteText(out, TasksJson(flags_.run, tasks.value()));
    return util::Error();
  }
  if (tasks.value().empty()) {
    WriteText(out, "no tasks found for run " + std::to_string(flags_.run) + "\n");
    return util::Error();
  }
  if (flags_.logs) {
    util::Result<bool> rest = UseRest();
    if (!rest.ok()) return rest.error();
    return rest.value() ? RunLogsRest(tasks.value()) : RunLogsKubectl(tasks.value());
  }
  // The heading is a courtesy: without it the task table still answers.
  if (util::Result<workflowRun> run = runByIndex(client_, flags_.run); run.ok()) {
    const workflowRun& found = run.value();
    WriteText(out, "Run " + std::to_string(found.IndexInRepo) + ": " +
                       util::EscapeControls(found.Status) + " [" +
                       util::EscapeControls(found.PrettyRef) + "] " +
                       util::EscapeControls(found.Title) + "\n\n");
  }
  printTaskList(out, tasks.value());
  WriteText(out, "\nUse --run " + std::to_string(flags_.run) +
                     " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  return util::Error();
}

util::Error LogsRun::ListRuns(const std::string& branch) {
  std::FILE* out = out_;
  util::Result<forgejo::ServerVersion> version = Version();
  if (!version.ok()) return version.error();
  util::Result<runListing> listing = runListing{};
  const std::string shown_branch = flags_.pr > 0 || !branch.empty() ? branch : "main";
  if (flags_.pr > 0) {
    if (!flags_.json) {
      WriteText(out, "PR #" + std::to_string(flags_.pr) + " \u2192 branch: " +
                         util::EscapeControls(branch) + "\n\n");
    }
    listing = listPullRequestRuns(client_, version.value(), flags_.pr, branch);
  } else {
    listing = listBranchRuns(client_, version.value(), shown_branch);
  }
  if (!listing.ok()) {
    return util::Wrap("fetching runs", ExplainRunsFailure(version.value(), listing.error()));
  }
  if (flags_.json) {
    WriteText(out, RunsJson(shown_branch, flags_.pr > 0 ? flags_.pr : 0, listing.value()));
    return util::Error();
  }
  if (listing.value().runs.empty()) {
    WriteText(out, "no runs found\n");
    return util::Error();
  }
  printRuns(out, listing.value().runs);
  WriteText(out, ListingNote(version.value(), listing.value().source));
  WriteText(out, "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return util::Error();
}

util::Error LogsRun::Run() {
  if (flags_.via != "" && flags_.via != "kubectl" && flags_.via != "rest") {
    return util::Error("invalid --via " + util::Quote(flags_.via) + ": use kubectl or rest");
  }
  if (flags_.follow) return Follow();
  if (flags_.task != 0 && flags_.logs) return OneTaskLog();

  std::string branch = flags_.branch;
  if (flags_.pr > 0 && branch.empty()) {
    util::Result<std::string> head = prBranch(client_, flags_.pr);
    if (!head.ok()) return util::Wrap("fetching PR", head.error());
    branch = std::move(head).value();
  }
  if (flags_.run != 0) return ShowRun();
  return ListRuns(branch);
}

}  // namespace ci
