// `ci logs`: a repository's Actions runs, the tasks of one run, and task
// logs read out of the Forgejo pod.
#include <cstdio>
#include <memory>
#include <string_view>

#include "ci/ci_commands.h"
#include "ci/runs.h"
#include "ci/tables.h"
#include "ci/task_logs.h"
#include "forgejo/client.h"
#include "forgejo/token.h"
#include "net/http_client.h"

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
  orvane ci logs --task 1326 --logs   # print logs for a specific task)";

struct LogsFlags {
  std::string host;
  std::string repo;
  std::string ns;
  std::string deployment;
  std::string container;
  std::string log_prefix;
  int64_t pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;

  util::Result<TaskLog> FetchLog(int64_t task_id) const {
    return fetchTaskLogs(ns, deployment, container, log_prefix, repo, task_id);
  }
};

// Prints the tasks of `flags.run`, or their logs with --logs.
util::Error ShowRun(cli::Command& self, const forgejo::forgejoClient& client,
                    const LogsFlags& flags) {
  std::FILE* out = self.Out();
  util::Result<std::vector<ciTask>> tasks = tasksForRun(client, flags.run);
  if (!tasks.ok()) return util::Wrap("fetching tasks", tasks.error());
  if (tasks.value().empty()) {
    WriteText(out, "no tasks found for run " + std::to_string(flags.run) + "\n");
    return util::Error();
  }
  if (flags.logs) {
    for (const ciTask& task : tasks.value()) {
      WriteText(out, "=== Task " + std::to_string(task.ID) + ": " + task.Name + " [" + task.Status +
                         "] ===\n");
      // kubectl writes its complaints straight to standard error; what was
      // printed so far must come out first.
      std::fflush(out);
      util::Result<TaskLog> log = flags.FetchLog(task.ID);
      if (!log.ok()) {
        WriteText(self.Err(), "  error fetching logs: " + log.error().message() + "\n");
        continue;
      }
      WriteText(out, log.value().text());
      WriteText(out, "\n");
    }
    return util::Error();
  }
  // The heading is a courtesy: without it the task table still answers.
  if (util::Result<workflowRun> run = runByIndex(client, flags.run); run.ok()) {
    const workflowRun& found = run.value();
    WriteText(out, "Run " + std::to_string(found.IndexInRepo) + ": " + found.Status + " [" +
                       found.PrettyRef + "] " + found.Title + "\n\n");
  }
  printTaskList(out, tasks.value());
  WriteText(out, "\nUse --run " + std::to_string(flags.run) +
                     " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  return util::Error();
}

util::Error RunLogs(cli::Command& self, const LogsFlags& flags) {
  util::Result<std::string> token = forgejo::resolveToken(flags.host);
  if (!token.ok()) return token.error();
  net::HttpClient http;
  const forgejo::forgejoClient client{flags.host, flags.repo, token.value(), http};
  std::FILE* out = self.Out();

  if (flags.task != 0 && flags.logs) {
    util::Result<TaskLog> log = flags.FetchLog(flags.task);
    if (!log.ok()) return log.error();
    WriteText(out, log.value().text());
    return util::Error();
  }

  std::string branch = flags.branch;
  if (flags.pr > 0 && branch.empty()) {
    util::Result<std::string> head = prBranch(client, flags.pr);
    if (!head.ok()) return util::Wrap("fetching PR", head.error());
    branch = std::move(head).value();
  }

  if (flags.run != 0) return ShowRun(self, client, flags);

  util::Result<std::vector<workflowRun>> runs = std::vector<workflowRun>();
  if (flags.pr > 0) {
    WriteText(out, "PR #" + std::to_string(flags.pr) + " \u2192 branch: " + branch + "\n\n");
    runs = runsForPR(client, flags.pr, branch);
  } else {
    runs = runsForBranch(client, branch.empty() ? "main" : branch);
  }
  if (!runs.ok()) return util::Wrap("fetching runs", runs.error());
  if (runs.value().empty()) {
    WriteText(out, "no runs found\n");
    return util::Error();
  }
  printRuns(out, runs.value());
  WriteText(out, "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return util::Error();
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
  set.String("namespace", &flags->ns, "dev", "Kubernetes namespace of the Forgejo pod");
  set.String("deployment", &flags->deployment, "forgejo", "Deployment name for kubectl exec");
  set.String("container", &flags->container, "forgejo", "Container name inside the pod");
  set.String("log-prefix", &flags->log_prefix, "/data/gitea/actions_log",
             "path prefix in pod where action logs are stored");
  set.Int("pr", &flags->pr, 0, "PR number");
  set.String("branch", &flags->branch, "", "branch name (push-event runs only)");
  set.Int64("run", &flags->run, 0, "run index (user-visible number)");
  set.Int64("task", &flags->task, 0, "task (job) ID");
  set.Bool("logs", &flags->logs, false, "fetch and print logs for selected task(s)");
  logs.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunLogs(self, *flags);
  });
}

}  // namespace ci
