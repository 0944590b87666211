// `ci logs`: a repository's Actions runs, the tasks of one run, and task
// logs, read out of the Forgejo pod or, on v16 on, over REST.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "ci/ci_commands.h"
#include "ci/follow_log.h"
#include "ci/json_output.h"
#include "ci/rest_logs.h"
#include "ci/run_listing.h"
#include "ci/runs.h"
#include "ci/tables.h"
#include "ci/task_logs.h"
#include "forgejo/client.h"
#include "forgejo/token.h"
#include "forgejo/version.h"
#include "net/http_client.h"
#include "util/go_quote.h"

namespace ci {
namespace {

// A raw string, so line breaks and columns reach the user as typed here. The member names under
// --json restate what RunsJson and TasksJson write, and the two must change together.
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

// Values of the command's flags, written through the pointers that AddCiCommands registers. Zero
// or an empty string in pr, branch, run, task and via means the flag was not given.
struct LogsFlags {
  std::string host;
  std::string repo;
  std::string ns;
  std::string deployment;
  std::string container;
  std::string log_prefix;
  int64_t pr = 0;
  std::string branch;
  // The number users see, not the run id that the jobs requests take; runByIndex leads from one to
  // the other.
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  std::string via;
  bool follow = false;
  int64_t poll_ms = 1000;
  bool json = false;

  // Reads one task's log out of the pod and returns it whole, unlike the REST path, which passes
  // the pieces on as they arrive.
  util::Result<TaskLog> FetchLog(int64_t task_id) const {
    return fetchTaskLogs(ns, deployment, container, log_prefix, repo, task_id);
  }
};

// Says what a 403 means; other errors come back as they are.
util::Error ExplainForbidden(const util::Error& error) {
  // Matches the very start of the message, so callers hand over the error before util::Wrap adds
  // its context.
  if (error.message().starts_with("HTTP 403: ")) {
    return util::Error("the token may not read the Actions of this repository: " +
                       error.message());
  }
  return error;
}

// Gives a failed runs listing its meaning when the status says what it is.
util::Error ExplainRunsFailure(const forgejo::ServerVersion& version, const util::Error& error) {
  const std::string& message = error.message();
  // A 404 is read here as a server without the endpoint. ListRuns uses this only for the runs
  // listing, where that reading fits; everything else falls through to the 403 check.
  if (message.starts_with("HTTP 404: ")) {
    return util::Error("this Forgejo (" + version.Describe() +
                       ") has no runs listing (it came with v12): " + message);
  }
  return ExplainForbidden(error);
}

// A line under the table for what an older server's listing cannot know.
std::string ListingNote(const forgejo::ServerVersion& version, ListingSource source) {
  // Has no default case, so that a compiler can warn when a ListingSource is added without a note.
  // The return after the switch serves values outside the enumeration.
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

// One command run: the client and the server's version, asked for at most
// once and only by the paths that depend on it.
class LogsRun {
 public:
  // Keeps references only, so the command, the flags and the client must outlive this object.
  LogsRun(cli::Command& self, const LogsFlags& flags, const forgejo::forgejoClient& client)
      : self_(self), flags_(flags), client_(client) {}

  util::Error Run();

 private:
  // Asks the server on the first call and answers from version_ afterwards. A failed detection is
  // not remembered, so a later call would ask again.
  util::Result<forgejo::ServerVersion> Version() {
    if (!version_) {
      util::Result<forgejo::ServerVersion> found = forgejo::DetectVersion(client_);
      if (!found.ok()) return found.error();
      version_ = found.value();
    }
    return *version_;
  }

  // Whether logs come over REST: as --via says, else by the version.
  util::Result<bool> UseRest() {
    // Decided before Version() is called, so reading logs with --via kubectl needs no version
    // request. In return version_ may be empty after a false result; a true result always leaves
    // it set, which OneTaskLog and RunLogsRest rely on.
    if (flags_.via == "kubectl") return false;
    util::Result<forgejo::ServerVersion> version = Version();
    if (!version.ok()) return version.error();
    if (flags_.via == "rest") {
      // An Error tests true when it holds a failure, so asking for REST on a server that lacks it
      // ends here with the reason instead of falling back to kubectl.
      if (util::Error missing = CheckRestLogs(version.value())) return missing;
      return true;
    }
    return version.value().AtLeast(kRestLogsSince);
  }

  LogWriter StdoutWriter() {
    std::FILE* out = self_.Out();
    // Captures the FILE pointer by value and not this, so the writer does not depend on the
    // LogsRun. A short write gives false, which tells the stream to stop; an empty piece compares
    // 0 with 0 and counts as written.
    return [out](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
    };
  }

  util::Error OneTaskLog();
  util::Error ShowRun();
  util::Error RunLogsKubectl(const std::vector<ciTask>& tasks);
  util::Error RunLogsRest(const std::vector<ciTask>& tasks);
  util::Error ListRuns(const std::string& branch);
  util::Error Follow();
  util::Error FollowJob(int64_t run_id, const actionJob& job, bool skipped_is_fine,
                        bool* all_succeeded);

  cli::Command& self_;
  const LogsFlags& flags_;
  const forgejo::forgejoClient& client_;
  // Empty until Version() has succeeded once. Code that dereferences it directly must come after a
  // successful Version() or a true UseRest().
  std::optional<forgejo::ServerVersion> version_;
};

// Prints the log of the task given by --task. Over REST the way is indirect: the task gives the
// run number, the number gives the run, the run's id gives its jobs, and the jobs lead to the log.
util::Error LogsRun::OneTaskLog() {
  util::Result<bool> rest = UseRest();
  if (!rest.ok()) return rest.error();
  if (!rest.value()) {
    util::Result<TaskLog> log = flags_.FetchLog(flags_.task);
    if (!log.ok()) return log.error();
    WriteText(self_.Out(), log.value().text());
    return util::Error();
  }
  // UseRest() returned true, so version_ is set.
  const forgejo::ServerVersion& version = *version_;
  util::Result<ciTask> task = taskByID(client_, flags_.task);
  if (!task.ok()) return util::Wrap("fetching tasks", task.error());
  util::Result<workflowRun> run = runByIndex(client_, task.value().RunNumber);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  std::vector<ciTask> run_tasks;
  // A job names just one task, so a task that no job names is an earlier attempt. Only then is the
  // run's whole task list fetched to help place it; otherwise run_tasks stays empty and a request
  // is saved.
  if (!std::any_of(jobs.value().begin(), jobs.value().end(),
                   [&](const actionJob& job) { return job.TaskID == flags_.task; })) {
    util::Result<std::vector<ciTask>> listed = tasksForRun(client_, task.value().RunNumber);
    if (!listed.ok()) return util::Wrap("fetching tasks", listed.error());
    run_tasks = std::move(listed).value();
  }
  util::Result<jobLog> log = jobLogOfTask(jobs.value(), task.value(), run_tasks);
  if (!log.ok()) return log.error();
  util::Result<int64_t> written = streamJobLog(client_, version, log.value(), 0, StdoutWriter());
  return written.error();
}

// Prints the log of every task under its own heading. A log that cannot be read is reported on
// standard error and the loop goes on, so such failures do not become the command's result.
util::Error LogsRun::RunLogsKubectl(const std::vector<ciTask>& tasks) {
  std::FILE* out = self_.Out();
  for (const ciTask& task : tasks) {
    WriteText(out, "=== Task " + std::to_string(task.ID) + ": " + task.Name + " [" + task.Status +
                       "] ===\n");
    // kubectl writes its complaints straight to standard error; what was
    // printed so far must come out first.
    std::fflush(out);
    util::Result<TaskLog> log = flags_.FetchLog(task.ID);
    if (!log.ok()) {
      WriteText(self_.Err(), "  error fetching logs: " + log.error().message() + "\n");
      continue;
    }
    WriteText(out, log.value().text());
    WriteText(out, "\n");
  }
  return util::Error();
}

util::Error LogsRun::RunLogsRest(const std::vector<ciTask>& tasks) {
  const forgejo::ServerVersion& version = *version_;
  std::FILE* out = self_.Out();
  // The run and its jobs are fetched once for all tasks. A failure here ends the command, since
  // without the jobs no log can be found, while a failure in the loop usually concerns one task
  // only.
  util::Result<workflowRun> run = runByIndex(client_, flags_.run);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  for (const ciTask& task : tasks) {
    WriteText(out, "=== Task " + std::to_string(task.ID) + ": " + task.Name + " [" + task.Status +
                       "] ===\n");
    // The list passed here already holds every task of the run, so earlier attempts need no
    // further request as they do in OneTaskLog.
    util::Result<jobLog> log = jobLogOfTask(jobs.value(), task, tasks);
    bool broke_off = false;
    // A failed lookup is put into the same Result type as a failed transfer, so one branch below
    // reports both. broke_off stays false for a lookup, as streamJobLog is then not called.
    util::Result<int64_t> written =
        log.ok() ? streamJobLog(client_, version, log.value(), 0, StdoutWriter(), &broke_off)
                 : util::Result<int64_t>(log.error());
    // A cut transfer has printed part of a log; carrying on would pass the
    // rest off as whole.
    if (broke_off) return written.error();
    if (!written.ok()) {
      // Brings out the buffered heading first, so that the complaint on standard error appears
      // beneath it when both go to one terminal.
      std::fflush(out);
      WriteText(self_.Err(), "  error fetching logs: " + written.error().message() + "\n");
      continue;
    }
    WriteText(out, "\n");
  }
  return util::Error();
}

// Prints the tasks of `flags.run`, or their logs with --logs.
util::Error LogsRun::ShowRun() {
  std::FILE* out = self_.Out();
  util::Result<std::vector<ciTask>> tasks = tasksForRun(client_, flags_.run);
  if (!tasks.ok()) return util::Wrap("fetching tasks", ExplainForbidden(tasks.error()));
  // Comes before the check for an empty list, so --json prints a document even for a run without
  // tasks. With --logs as well, the logs are printed and --json has no effect here.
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
    WriteText(out, "Run " + std::to_string(found.IndexInRepo) + ": " + found.Status + " [" +
                       found.PrettyRef + "] " + found.Title + "\n\n");
  }
  printTaskList(out, tasks.value());
  WriteText(out, "\nUse --run " + std::to_string(flags_.run) +
                     " --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  return util::Error();
}

// Lists the runs of a pull request if --pr is above zero, else those of a branch. The version is
// needed first, because it is passed to the listing and named in both the note and the error text.
util::Error LogsRun::ListRuns(const std::string& branch) {
  std::FILE* out = self_.Out();
  util::Result<forgejo::ServerVersion> version = Version();
  if (!version.ok()) return version.error();
  // An empty listing to start with; one of the two branches below replaces it before it is read.
  util::Result<runListing> listing = runListing{};
  // The condition groups as (pr or branch given) ? branch : "main". So with neither flag main is
  // listed, while with --pr the branch is passed on unchanged.
  const std::string shown_branch = flags_.pr > 0 || !branch.empty() ? branch : "main";
  if (flags_.pr > 0) {
    // With --json nothing but the document may go to standard output, or it would no longer parse.
    if (!flags_.json) {
      WriteText(out, "PR #" + std::to_string(flags_.pr) + " \u2192 branch: " + branch + "\n\n");
    }
    listing = listPullRequestRuns(client_, version.value(), flags_.pr, branch);
  } else {
    listing = listBranchRuns(client_, version.value(), shown_branch);
  }
  if (!listing.ok()) {
    // Explained first and wrapped second, since the explanation looks at how the message starts.
    return util::Wrap("fetching runs", ExplainRunsFailure(version.value(), listing.error()));
  }
  if (flags_.json) {
    // Turns a negative --pr into 0, the value documented for no pull request; the listing above
    // treated it the same way.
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

// Prints one job's log until the job ends, then its final status on standard error, so standard
// output holds log text only. A returned error means that following broke down; a job that ended
// badly is told through all_succeeded, which is only ever set to false so that one flag can
// collect several jobs.
util::Error LogsRun::FollowJob(int64_t run_id, const actionJob& job, bool skipped_is_fine,
                               bool* all_succeeded) {
  std::FILE* out = self_.Out();
  const LogWriter write = StdoutWriter();
  // What is printed must reach a reader of a pipe while the job runs.
  const LogWriter flushed = [&](std::string_view piece) {
    // Flushes only after a complete write. Either one failing returns false, which ends the
    // following when the reader is gone.
    return write(piece) && std::fflush(out) == 0;
  };
  util::Result<std::string> status = followJob(client_, *version_, run_id, job.ID,
                                               std::chrono::milliseconds(flags_.poll_ms), flushed);
  if (!status.ok()) return status.error();
  // Needed for a job that printed nothing: its heading may still be buffered and must come out
  // before the status line.
  std::fflush(out);
  WriteText(self_.Err(), "job " + job.Name + ": " + status.value() + "\n");
  // A skipped job counts as fine when a whole run is followed, but not when its task was asked for
  // with --task.
  const bool fine = status.value() == "success" || (skipped_is_fine && status.value() == "skipped");
  if (!fine) *all_succeeded = false;
  return util::Error();
}

util::Error LogsRun::Follow() {
  if (flags_.task == 0 && flags_.run == 0) return util::Error("--follow needs --run or --task");
  util::Result<forgejo::ServerVersion> version = Version();
  if (!version.ok()) return version.error();
  // Getting past this point also means that version_ is set, which FollowJob and the jobs request
  // below need.
  if (!version.value().AtLeast(kRestLogsSince)) {
    return util::Error("--follow needs Forgejo v16 or later; this Forgejo is " +
                       version.value().Describe());
  }
  int64_t number = flags_.run;
  std::optional<ciTask> task;
  if (flags_.task != 0) {
    util::Result<ciTask> found = taskByID(client_, flags_.task);
    if (!found.ok()) return util::Wrap("fetching tasks", found.error());
    task = found.value();
    // The task's own run replaces the one from --run, so --task decides when both are given.
    number = task->RunNumber;
  }
  util::Result<workflowRun> run = runByIndex(client_, number);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, *version_, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  bool all_succeeded = true;
  if (task) {
    // Only the task that a job currently names can be followed, because followJob goes by job id
    // and knows nothing of attempts.
    const auto job = std::find_if(jobs.value().begin(), jobs.value().end(),
                                  [&](const actionJob& j) { return j.TaskID == task->ID; });
    if (job == jobs.value().end()) {
      return util::Error("task " + std::to_string(task->ID) +
                         " is an earlier attempt of its job and cannot be followed; use --logs");
    }
    if (util::Error failed = FollowJob(run.value().ID, *job, false, &all_succeeded)) {
      return failed;
    }
    // Turns the job's bad end into the command's error, which gives scripts a failing exit status.
    if (!all_succeeded) return util::Error("job " + job->Name + " did not succeed");
    return util::Error();
  }
  // Jobs are followed one after another in listed order, from a list fetched once. The output of a
  // job running alongside appears only when its turn comes, but then from its beginning.
  for (const actionJob& job : jobs.value()) {
    WriteText(self_.Out(), "=== Job " + std::to_string(job.ID) + ": " + job.Name + " ===\n");
    // A job skipped by its condition does not fail the run.
    if (util::Error failed = FollowJob(run.value().ID, job, true, &all_succeeded)) return failed;
  }
  // Judged only after the last job, so one failed job does not keep the logs of the later ones
  // from being printed.
  if (!all_succeeded) {
    return util::Error("run " + std::to_string(number) + ": not every job succeeded");
  }
  return util::Error();
}

// Chooses what to do from the flags; the order of the tests is their precedence. --follow comes
// first, then --task with --logs, then --run, and listing runs is what remains.
util::Error LogsRun::Run() {
  // An empty --via is valid and leaves the choice to the server's version. Checking it here stops
  // a misspelt value before any request is made from this object.
  if (flags_.via != "" && flags_.via != "kubectl" && flags_.via != "rest") {
    return util::Error("invalid --via " + util::Quote(flags_.via) + ": use kubectl or rest");
  }
  if (flags_.follow) return Follow();
  if (flags_.task != 0 && flags_.logs) return OneTaskLog();

  std::string branch = flags_.branch;
  // An explicit --branch wins over the pull request's head branch and saves the request for it.
  if (flags_.pr > 0 && branch.empty()) {
    util::Result<std::string> head = prBranch(client_, flags_.pr);
    if (!head.ok()) return util::Wrap("fetching PR", head.error());
    branch = std::move(head).value();
  }
  if (flags_.run != 0) return ShowRun();
  return ListRuns(branch);
}

util::Error RunLogs(cli::Command& self, const LogsFlags& flags) {
  util::Result<std::string> token = forgejo::resolveToken(flags.host);
  if (!token.ok()) return token.error();
  net::HttpClient http;
  const forgejo::forgejoClient client{flags.host, flags.repo, token.value(), http};
  // The LogsRun is a temporary that ends with this statement, so the local client it refers to
  // outlives it.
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
  // Shared because the flag set keeps raw pointers into this object after this function returns.
  // The copy captured by the run callback below keeps it alive, at one address, for as long as the
  // callback exists.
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
  set.String("via", &flags->via, "",
             "where logs come from: kubectl or rest (default: rest on Forgejo v16+, else kubectl)");
  set.Bool("follow", &flags->follow, false,
           "print a running job's log as it grows until it ends (Forgejo v16+)");
  // Reaches followJob as milliseconds by way of FollowJob; it has no effect without --follow.
  set.Int64("poll-interval", &flags->poll_ms, 1000,
            "milliseconds between --follow's requests for more of the log");
  set.Bool("json", &flags->json, false, "print runs or tasks as one JSON document (see above)");
  // Flags are read when the command runs, not now, so the callback sees the parsed values and not
  // the defaults.
  logs.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunLogs(self, *flags);
  });
}

}  // namespace ci
