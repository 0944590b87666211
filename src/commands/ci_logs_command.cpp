// `ci logs`: its flags, and the client a run of it asks.
#include <memory>

#include "ci/failed_run.h"
#include "ci/logs_run.h"
#include "commands/ci_commands.h"
#include "forgejo/client.h"
#include "net/http_client.h"

namespace commands {
namespace {

// Printed as written, line breaks included. The field lists under --json describe the output by
// hand, so a change to that output needs a matching change here.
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

// Gets the token, builds a client for the chosen host and repository, and leaves the choice
// between listing and printing logs to LogsRun. LogsRun sees the flag values but not which flags
// were given, so `--pr 0` looks the same to it as no --pr at all.
util::Error RunLogs(cli::Command& self, const ci::LogsFlags& flags) {
  // Comes first so that a malformed --repo or a missing token ends the command before a client
  // exists.
  util::Result<std::string> token = ServerToken(flags.host, flags.repo);
  if (!token.ok()) return token.error();
  // Declared before the client that is built with it, so it is destroyed after the client.
  net::HttpClient http;
  const forgejo::forgejoClient client{flags.host, flags.repo, token.value(), http};
  return ci::LogsRun(self.Out(), self.Err(), flags, client).Run();
}

}  // namespace

void AddCiCommands(cli::Command& root) {
  // AddWorkflowCommands looks for a child of the root whose usage string is exactly "ci". This
  // group must therefore exist before that call, and a usage such as "ci [command]" would send
  // `workflow` to the root instead.
  cli::Command& group = root.AddCommand({
      .use = "ci",
      .short_help = "Interact with Forgejo Actions CI",
  });
  cli::Command& logs = group.AddCommand({
      .use = "logs",
      .short_help = "View Forgejo Actions run/task logs",
      .long_help = kLogsHelp,
  });
  // Shared with the run function below, because the flags hold bare pointers into it and are
  // parsed long after this function has returned.
  auto flags = std::make_shared<ci::LogsFlags>();
  cli::FlagSet& set = logs.flags();
  AddServerFlags(logs, &flags->host, &flags->repo);
  // A default-constructed location supplies the four pod defaults, so they are kept in one place
  // and the help shows the same values.
  const ci::podLogLocation pod;
  set.String("namespace", &flags->ns, pod.ns, "Kubernetes namespace of the Forgejo pod");
  set.String("deployment", &flags->deployment, pod.deployment, "Deployment name for kubectl exec");
  set.String("container", &flags->container, pod.container, "Container name inside the pod");
  set.String("log-prefix", &flags->log_prefix, pod.log_prefix,
             "path prefix in pod where action logs are stored");
  set.Int("pr", &flags->pr, 0, "PR number");
  set.String("branch", &flags->branch, "", "branch name (push-event runs only)");
  // Takes the number users see, whereas --task takes an ID; the two are not interchangeable.
  set.Int64("run", &flags->run, 0, "run index (user-visible number)");
  set.Int64("task", &flags->task, 0, "task (job) ID");
  set.Bool("logs", &flags->logs, false, "fetch and print logs for selected task(s)");
  // Empty means no source was picked, which leaves the choice to the server's version.
  set.String("via", &flags->via, "",
             "where logs come from: kubectl or rest (default: rest on Forgejo v16+, else kubectl)");
  set.Bool("follow", &flags->follow, false,
           "print a running job's log as it grows until it ends (Forgejo v16+)");
  // A plain integer, not a duration flag: two seconds is 2000, and "2s" is refused.
  set.Int64("poll-interval", &flags->poll_ms, 1000,
            "milliseconds between --follow's requests for more of the log");
  set.Bool("json", &flags->json, false, "print runs or tasks as one JSON document (see above)");
  logs.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunLogs(self, *flags);
  });
}

}  // namespace commands
