// `ci logs`: a repository's Actions runs, the tasks of one run, and task
// logs, read out of the Forgejo pod or, on v16 on, over REST.
#include <cstdio>
#include <memory>
#include <string_view>

#include "ci/ci_commands.h"
#include "ci/failed_run.h"
#include "ci/json_output.h"
#include "ci/logs_run.h"
#include "ci/run_listing.h"
#include "ci/runs.h"
#include "ci/tables.h"
#include "ci/task_logs.h"
#include "forgejo/client.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"
#include "forgejo/version.h"
#include "net/http_client.h"
#include "util/go_quote.h"
#include "util/control_escape.h"

namespace ci {
namespace {

constexpr char kLogsHelp[] = R"(View CI run and task logs from Forgejo Actions.

Token is read from the tea config file or $FORGEJO_TOKEN.
kubectl context must have access to the Forgejo pod.

Examples:
  orvane ci logs --pr 42              # list runs for a PR
  orvane ci logs --branch feat/foo    # list push-event runs for a branch
  orvane ci logs --run 862            # list tasks for run 862
  orvane ci logs --run 862 --logs     # print logs for all tasks in run 862
  orvane ci logs --task 1326 --logs   # print logs for a specific task

Logs: on Forgejo v16 and later they are read over the REST API (no kubectl,
no zstd); before, out of the Forgejo pod with kubectl. --via kubectl|rest
picks the source. --follow (v16 and later, with --run or --task) prints a
running job's log as it grows and exits 0 when the job succeeds, else 1.

--json prints one JSON document instead of a table:
  runs:  {"branch", "pr" (0: none), "runs": [run...]}; a run has
         "id" (run id; null when the server cannot tell), "run_number" (the
         number users see, the one --run takes), "status" (null when
         unknown), "event", "branch" (branch name, or "#N" for pull
         request N's own runs), "title", "workflow" (file name), "created"
         (RFC 3339, or null), "url" (the run's web page)
  tasks: {"run_number", "tasks": [task...]}; a task has "id" (the task id
         --task takes), "name", "run_number", "status", "event", "branch",
         "title", "workflow", "created" and "started" (RFC 3339, or null))";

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
  std::FILE* out = self_.Out();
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
  std::FILE* out = self_.Out();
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

namespace {

util::Error RunLogs(cli::Command& self, const LogsFlags& flags) {
  if (util::Error invalid = forgejo::CheckRepoName(flags.repo)) return util::Wrap("--repo", invalid);
  util::Result<std::string> token = forgejo::resolveToken(flags.host);
  if (!token.ok()) return token.error();
  net::HttpClient http;
  const forgejo::forgejoClient client{flags.host, flags.repo, token.value(), http};
  return LogsRun(self, flags, client).Run();
}

}  // namespace

void AddCiCommands(cli::Command& root) {
  cli::Command& ci = root.AddCommand({
      .use = "ci",
      .short_help = "Interact with Forgejo Actions CI",
  });
  cli::Command& logs = ci.AddCommand({
      .use = "logs",
      .short_help = "View Forgejo Actions run/task logs",
      .long_help = kLogsHelp,
  });
  auto flags = std::make_shared<LogsFlags>();
  cli::FlagSet& set = logs.flags();
  AddServerFlags(logs, &flags->host, &flags->repo);
  const podLogLocation pod;
  set.String("namespace", &flags->ns, pod.ns, "Kubernetes namespace of the Forgejo pod");
  set.String("deployment", &flags->deployment, pod.deployment, "Deployment name for kubectl exec");
  set.String("container", &flags->container, pod.container, "Container name inside the pod");
  set.String("log-prefix", &flags->log_prefix, pod.log_prefix,
             "path prefix in pod where action logs are stored");
  set.Int("pr", &flags->pr, 0, "PR number");
  set.String("branch", &flags->branch, "", "branch name (push-event runs only)");
  set.Int64("run", &flags->run, 0, "run index (user-visible number)");
  set.Int64("task", &flags->task, 0, "task (job) ID");
  set.Bool("logs", &flags->logs, false, "fetch and print logs for selected task(s)");
  set.String("via", &flags->via, "",
             "where logs come from: kubectl or rest (default: rest on Forgejo v16+, else kubectl)");
  set.Bool("follow", &flags->follow, false,
           "print a running job's log as it grows until it ends (Forgejo v16+)");
  set.Int64("poll-interval", &flags->poll_ms, 1000,
            "milliseconds between --follow's requests for more of the log");
  set.Bool("json", &flags->json, false, "print runs or tasks as one JSON document (see above)");
  logs.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunLogs(self, *flags);
  });
}

}  // namespace ci
