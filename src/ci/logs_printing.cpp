// `ci logs --logs`: task logs read out of the pod with kubectl, or over
// REST on v16 on, printed exactly as stored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "ci/logs_run.h"
#include "ci/tables.h"
#include "util/control_escape.h"
#include "util/go_quote.h"

namespace ci {
namespace {

// The line above each task's log; names from the server are escaped, the
// log below them is printed as stored.
std::string TaskHeading(const ciTask& task) {
  return "=== Task " + std::to_string(task.ID) + ": " + util::EscapeControls(task.Name) + " [" +
         util::EscapeControls(task.Status) + "] ===\n";
}

}  // namespace

// A true answer guarantees that version_ is filled, and OneTaskLog and RunLogsRest dereference it
// without checking. After false it may still be empty. With no --via and a known version, 15 gives
// false and 16 gives true.
util::Result<bool> LogsRun::UseRest() {
  if (flags_.via == "kubectl") return false;
  if (flags_.via == "rest") {
    util::Result<forgejo::ServerVersion> version = Version();
    if (!version.ok()) return version.error();
    if (util::Error missing = CheckRestLogs(version.value())) return missing;
    return true;
  }
  std::string unknown;  // why the version is not known
  if (!version_) {
    // Version() is not used here because its failure would end the command; a failed fetch only
    // becomes the reason printed before falling back to kubectl. A server that did answer but is
    // refused as unsupported still stops it.
    util::Result<forgejo::ServerVersion> found = forgejo::FetchVersion(version_client_);
    if (found.ok()) {
      if (util::Error refused = forgejo::CheckSupported(found.value())) return refused;
      version_ = found.value();
    } else {
      unknown = "asking the server's version: " + found.error().message();
    }
  }
  if (version_ && !version_->known) {
    unknown = "/api/v1/version answered " +
              (version_->text.empty() ? std::string("no version") : util::Quote(version_->text));
  }
  if (unknown.empty()) return version_->AtLeast(kRestLogsSince);
  // Output printed so far goes out before the note, so the two streams keep their order on a
  // shared terminal.
  std::fflush(out_);
  WriteText(err_, "the server's version is not known (" + unknown +
                             "); reading logs out of the pod with kubectl\n");
  return false;
}

util::Error LogsRun::RefuseIfTooOld(const util::Error& error) {
  if (version_ || !error.message().starts_with("HTTP 404: ")) return util::Error();
  util::Result<forgejo::ServerVersion> found = forgejo::FetchVersion(version_client_);
  // When the version question fails too, the empty error makes ShowRun report the original 404
  // instead of this second failure.
  if (!found.ok()) return util::Error();
  version_ = found.value();
  return forgejo::CheckSupported(*version_);
}

// A failed write is reported first, whatever else went wrong. An error before any byte arrived
// passes through as it is, and an error after 512 bytes of task 7 is wrapped as "the log of task 7
// broke off after 512 bytes".
util::Error LogsRun::KubectlLogError(int64_t task_id, const taskLogStream& streamed) const {
  const std::string what = "the log of task " + std::to_string(task_id);
  if (streamed.write_failed) return util::Error("writing " + what + " failed");
  if (!streamed.error || streamed.written == 0) return streamed.error;
  return util::Wrap(what + " broke off after " + std::to_string(streamed.written) + " bytes",
                    streamed.error);
}

LogWriter LogsRun::StdoutWriter() {
  std::FILE* out = out_;
  // The lambda copies the stream pointer instead of capturing this, so the writer does not depend
  // on the LogsRun object. A short write, say 3 of 10 bytes, returns false; an empty piece counts
  // as written.
  return [out](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
}

util::Error LogsRun::OneTaskLog() {
  util::Result<bool> rest = UseRest();
  if (!rest.ok()) return rest.error();
  if (!rest.value()) return KubectlLogError(flags_.task, flags_.StreamLog(flags_.task, StdoutWriter()));
  const forgejo::ServerVersion& version = *version_;
  util::Result<ciTask> task = taskByID(client_, flags_.task);
  if (!task.ok()) return util::Wrap("fetching tasks", task.error());
  util::Result<workflowRun> run = runByIndex(client_, task.value().RunNumber);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  std::vector<ciTask> run_tasks;
  // The run's tasks are needed only to count the attempts of an earlier one. If a job still names
  // this task as its current one, the extra listing is skipped and run_tasks stays empty.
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
  std::FILE* out = out_;
  for (const ciTask& task : tasks) {
    WriteText(out, TaskHeading(task));
    // kubectl writes its complaints straight to standard error; what was
    // printed so far must come out first.
    std::fflush(out);
    const taskLogStream streamed = flags_.StreamLog(task.ID, StdoutWriter());
    // A log cut short has printed part of itself; carrying on would pass
    // the rest off as whole.
    if (streamed.write_failed || (streamed.error && streamed.written > 0)) {
      return KubectlLogError(task.ID, streamed);
    }
    // Nothing of this log was printed here, so the next task can follow without confusion; the
    // failure is noted on standard error and does not change the returned result.
    if (streamed.error) {
      WriteText(err_, "  error fetching logs: " + streamed.error.message() + "\n");
      continue;
    }
    WriteText(out, "\n");
  }
  return util::Error();
}

util::Error LogsRun::RunLogsRest(const std::vector<ciTask>& tasks) {
  const forgejo::ServerVersion& version = *version_;
  std::FILE* out = out_;
  util::Result<workflowRun> run = runByIndex(client_, flags_.run);
  if (!run.ok()) return util::Wrap("fetching run", run.error());
  // The jobs are fetched once and serve every task in the loop. The caller must pass all tasks of
  // the run, since jobLogOfTask counts attempts from the same list.
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client_, version, run.value().ID);
  if (!jobs.ok()) return util::Wrap("fetching jobs", jobs.error());
  for (const ciTask& task : tasks) {
    WriteText(out, TaskHeading(task));
    util::Result<jobLog> log = jobLogOfTask(jobs.value(), task, tasks);
    bool broke_off = false;
    // A failed lookup is folded into the same result as a failed transfer. Since streamJobLog is
    // then not called, broke_off stays false and the loop moves on to the next task.
    util::Result<int64_t> written =
        log.ok() ? streamJobLog(client_, version, log.value(), 0, StdoutWriter(), &broke_off)
                 : util::Result<int64_t>(log.error());
    // A cut transfer has printed part of a log; carrying on would pass the
    // rest off as whole.
    if (broke_off) return written.error();
    if (!written.ok()) {
      std::fflush(out);
      WriteText(err_, "  error fetching logs: " + written.error().message() + "\n");
      continue;
    }
    WriteText(out, "\n");
  }
  return util::Error();
}

}  // namespace ci
