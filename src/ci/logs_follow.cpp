// `ci logs --follow`: a running job's log printed as it grows (v16 on).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "ci/logs_run.h"
#include "ci/tables.h"
#include "ci/follow_log.h"
#include "util/control_escape.h"

namespace ci {

// Prints the logs of a run's jobs while they grow, one job after another, and turns their outcomes
// into a single result. Follow finds the run and its jobs from the flags, then hands either the
// one job of the chosen task or each job in turn to FollowJob. Version() has to succeed first,
// because FollowJob and the jobs lookup dereference version_. An error from FollowJob ends the
// command at once, while a job that merely ended badly clears all_succeeded, which Follow checks
// only after the following is done.
util::Error LogsRun::FollowJob(int64_t run_id, const actionJob& job, bool skipped_is_fine,
                               bool* all_succeeded) {
  std::FILE* out = out_;
  const LogWriter write = StdoutWriter();
  // What is printed must reach a reader of a pipe while the job runs.
  const LogWriter flushed = [&](std::string_view piece) {
    return write(piece) && std::fflush(out) == 0;
  };
  util::Result<std::string> status = followJob(client_, *version_, run_id, job.ID,
                                               std::chrono::milliseconds(flags_.poll_ms), flushed);
  if (!status.ok()) return status.error();
  // A job without any log output never reaches the flushing writer, so its heading may still be
  // buffered; flushing here keeps it ahead of the status line on standard error.
  std::fflush(out);
  WriteText(err_, "job " + util::EscapeControls(job.Name) + ": " +
                             util::EscapeControls(status.value()) + "\n");
  const bool fine = status.value() == "success" || (skipped_is_fine && status.value() == "skipped");
  // The flag is only ever cleared, so with jobs ending success, failure, success the run still
  // counts as failed.
  if (!fine) *all_succeeded = false;
  return util::Error();
}

util::Error LogsRun::Follow() {
  if (flags_.task == 0 && flags_.run == 0) return util::Error("--follow needs --run or --task");
  util::Result<forgejo::ServerVersion> version = Version();
  if (!version.ok()) return version.error();
  if (!version.value().AtLeast(kRestLogsSince)) {
    return util::Error("--follow needs Forgejo v16 or later; this Forgejo is " +
                       version.value().Describe());
  }
  // A task takes precedence over a run number: with --run 7 and --task 40, where task 40 belongs
  // to run 9, run 9 is looked up.
  int64_t number = flags_.run;
  std::optional<ciTask> task;
  if (flags_.task != 0) {
    util::Result<ciTask> found = taskByID(client_, flags_.task);
    if (!found.ok()) return util::Wrap("fetching tasks", found.error());
    task = found.value();
    number = task->RunNumber;
  }
  util::Result<workflowRun> run = runByIndex(client_, number);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, *version_, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  bool all_succeeded = true;
  if (task) {
    const auto job = std::find_if(jobs.value().begin(), jobs.value().end(),
                                  [&](const actionJob& j) { return j.TaskID == task->ID; });
    if (job == jobs.value().end()) {
      return util::Error("task " + std::to_string(task->ID) +
                         " is an earlier attempt of its job and cannot be followed; use --logs");
    }
    if (util::Error failed = FollowJob(run.value().ID, *job, false, &all_succeeded)) {
      return failed;
    }
    if (!all_succeeded) return util::Error("job " + job->Name + " did not succeed");
    return util::Error();
  }
  for (const actionJob& job : jobs.value()) {
    WriteText(out_, "=== Job " + std::to_string(job.ID) + ": " +
                               util::EscapeControls(job.Name) + " ===\n");
    // A job skipped by its condition does not fail the run.
    if (util::Error failed = FollowJob(run.value().ID, job, true, &all_succeeded)) return failed;
  }
  if (!all_succeeded) {
    return util::Error("run " + std::to_string(number) + ": not every job succeeded");
  }
  return util::Error();
}

}  // namespace ci
