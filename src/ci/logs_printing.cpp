// `ci logs --logs`: task logs read out of the pod with kubectl, or over
// REST on v16 on, printed exactly as stored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "ci/logs_run.h"
#include "ci/tables.h"
#include "util/control_escape.h"

namespace ci {
namespace {

// The line above each task's log; names from the server are escaped, the
// log below them is printed as stored.
std::string TaskHeading(const ciTask& task) {
  return "=== Task " + std::to_string(task.ID) + ": " + util::EscapeControls(task.Name) + " [" +
         util::EscapeControls(task.Status) + "] ===\n";
}

}  // namespace

LogWriter LogsRun::StdoutWriter() {
  std::FILE* out = self_.Out();
  return [out](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
}

util::Error LogsRun::OneTaskLog() {
  util::Result<bool> rest = UseRest();
  if (!rest.ok()) return rest.error();
  if (!rest.value()) {
    util::Result<TaskLog> log = flags_.FetchLog(flags_.task);
    if (!log.ok()) return log.error();
    WriteText(self_.Out(), log.value().text());
    return util::Error();
  }
  const forgejo::ServerVersion& version = *version_;
  util::Result<ciTask> task = taskByID(client_, flags_.task);
  if (!task.ok()) return util::Wrap("fetching tasks", task.error());
  util::Result<workflowRun> run = runByIndex(client_, task.value().RunNumber);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  std::vector<ciTask> run_tasks;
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

util::Error LogsRun::RunLogsKubectl(const std::vector<ciTask>& tasks) {
  std::FILE* out = self_.Out();
  for (const ciTask& task : tasks) {
    WriteText(out, TaskHeading(task));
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
  util::Result<workflowRun> run = runByIndex(client_, flags_.run);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  for (const ciTask& task : tasks) {
    WriteText(out, TaskHeading(task));
    util::Result<jobLog> log = jobLogOfTask(jobs.value(), task, tasks);
    bool broke_off = false;
    util::Result<int64_t> written =
        log.ok() ? streamJobLog(client_, version, log.value(), 0, StdoutWriter(), &broke_off)
                 : util::Result<int64_t>(log.error());
    // A cut transfer has printed part of a log; carrying on would pass the
    // rest off as whole.
    if (broke_off) return written.error();
    if (!written.ok()) {
      std::fflush(out);
      WriteText(self_.Err(), "  error fetching logs: " + written.error().message() + "\n");
      continue;
    }
    WriteText(out, "\n");
  }
  return util::Error();
}

}  // namespace ci
