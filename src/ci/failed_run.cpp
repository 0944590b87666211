/*
 * Walks a branch's runs in listing order to the first finished one, then picks out its failing
 * tasks and attaches the end of each one's log. The tasks fetched to judge the run travel along in
 * finishedRun, so failedTaskLogs does not ask for them again. A failed listing or task request
 * ends the search with an error, whereas a log that cannot be read is noted in its own entry and
 * the others still come back. Both log routes end in LogTail, the REST one through a LogTailKeeper
 * that trims the stream as it arrives.
 */
#include "ci/failed_run.h"

#include <algorithm>
#include <map>

#include "ci/rest_logs.h"
#include "ci/run_listing.h"
#include "ci/task_logs.h"
#include "util/go_quote.h"

namespace ci {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run known only from its tasks: finished when all of them are, and
// then failed as badly as its worst task.
bool SettleFromTasks(workflowRun& run, const std::vector<ciTask>& tasks) {
  // No tasks means no sign that the run has ended, so it stays unsettled and the search goes on to
  // the next run.
  if (tasks.empty()) return false;
  std::string status = "success";
  for (const ciTask& task : tasks) {
    if (!IsFinished(task.Status)) return false;
    // Failure outranks cancelled in either order: cancelled then failure ends as failure, and
    // failure then cancelled stays failure. Any other finished status leaves the result as it was.
    if (task.Status == "failure") {
      status = "failure";
    } else if (task.Status == "cancelled" && status != "failure") {
      status = "cancelled";
    }
  }
  run.Status = status;
  return true;
}

// The failing tasks, the newest attempt of each job only, by task id.
std::vector<ciTask> FailingTasks(const std::vector<ciTask>& tasks) {
  std::map<std::string, ciTask> newest;  // by job name
  for (const ciTask& task : tasks) {
    auto [at, added] = newest.emplace(task.Name, task);
    // Attempts of a job share its name, and the higher ID counts as newer: with 7 (failure) and 9
    // (success) under one name, 9 is kept and the job is not reported as failing.
    if (!added && task.ID > at->second.ID) at->second = task;
  }
  std::vector<ciTask> failing;
  for (auto& [name, task] : newest) {
    if (IsFailedStatus(task.Status)) failing.push_back(task);
  }
  // The map hands tasks out by job name, so the order by ID has to be made here.
  std::sort(failing.begin(), failing.end(),
            [](const ciTask& a, const ciTask& b) { return a.ID < b.ID; });
  return failing;
}

}  // namespace

bool IsFailedStatus(std::string_view status) {
  // Defined by exclusion: a finished status other than these two counts as failed, even one this
  // code does not know by name.
  return IsFinished(status) && status != "success" && status != "skipped";
}

util::Result<finishedRun> newestFinishedRun(const forgejo::forgejoClient& client,
                                            const forgejo::ServerVersion& version,
                                            const std::string& branch) {
  util::Result<runListing> listing = listBranchRuns(client, version, branch);
  if (!listing.ok()) return util::Wrap("fetching runs", listing.error());
  for (const workflowRun& listed : listing.value().runs) {
    // A run pieced together from tasks passes whatever its status says; SettleFromTasks decides on
    // it below, once its tasks are here.
    if (!listed.FromTasks && !IsFinished(listed.Status)) continue;
    util::Result<std::vector<ciTask>> tasks = tasksForRun(client, listed.IndexInRepo);
    if (!tasks.ok()) return util::Wrap("fetching tasks", tasks.error());
    finishedRun found{listed, std::move(tasks).value()};
    if (found.run.FromTasks && !SettleFromTasks(found.run, found.tasks)) continue;
    return found;
  }
  return util::Error("no finished run of branch " + util::Quote(branch));
}

std::vector<failedTaskLog> failedTaskLogs(const forgejo::forgejoClient& client,
                                          const forgejo::ServerVersion& version,
                                          const finishedRun& found, const podLogLocation& pod,
                                          std::size_t max_tasks, std::size_t tail_lines,
                                          std::chrono::milliseconds program_time_limit) {
  std::vector<failedTaskLog> failed;
  for (ciTask& task : FailingTasks(found.tasks)) {
    // Tested before adding, so a max_tasks of 0 gives an empty list. When there are more failures
    // than that, the lowest task IDs are kept.
    if (failed.size() == max_tasks) break;
    failed.push_back({std::move(task), "", ""});
  }
  if (failed.empty()) return failed;

  if (!version.AtLeast(kRestLogsSince)) {
    for (failedTaskLog& entry : failed) {
      util::Result<TaskLog> log = fetchTaskLogs(pod.ns, pod.deployment, pod.container,
                                                pod.log_prefix, client.repo, entry.task.ID,
                                                program_time_limit);
      if (log.ok()) {
        entry.log_tail = LogTail(log.value().text(), tail_lines);
      } else {
        entry.error = log.error().message();
      }
    }
    return failed;
  }

  // One request serves all entries; if it fails, each of them gets the same error.
  util::Result<std::vector<actionJob>> jobs = jobsOfRun(client, version, found.run.ID);
  for (failedTaskLog& entry : failed) {
    if (!jobs.ok()) {
      entry.error = util::Wrap("fetching jobs", jobs.error()).message();
      continue;
    }
    util::Result<jobLog> log = jobLogOfTask(jobs.value(), entry.task, found.tasks);
    if (!log.ok()) {
      entry.error = log.error().message();
      continue;
    }
    LogTailKeeper keeper(tail_lines);
    util::Result<int64_t> written =
        streamJobLog(client, version, log.value(), 0, [&keeper](std::string_view piece) {
          keeper.Append(piece);
          return true;
        });
    // A stream that broke off leaves log_tail empty, even if the keeper already holds some lines.
    if (written.ok()) {
      entry.log_tail = keeper.Tail();
    } else {
      entry.error = written.error().message();
    }
  }
  return failed;
}

std::string_view StripLogStamp(std::string_view line) {
  // "2006-01-02T15:04:05": digits everywhere but these places.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The shortest stamp is the 19 characters of the shape plus "Z ", so 21 in all. The check also
  // keeps the indexing below within the line.
  if (line.size() < kShape.size() + 2) return line;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return line;
  }
  std::size_t pos = kShape.size();
  if (line[pos] == '.') {
    const std::size_t digits = ++pos;
    while (pos < line.size() && IsDigit(line[pos])) ++pos;
    // A point without digits is no fraction, so the line is returned whole.
    if (pos == digits) return line;
  }
  if (line.substr(pos, 2) != "Z ") return line;
  return line.substr(pos + 2);
}

std::string LogTail(std::string_view log, std::size_t lines) {
  if (log.ends_with('\n')) log.remove_suffix(1);
  if (log.empty() || lines == 0) return "";
  // Back from the end to the start of the first line kept.
  std::size_t start = 0;
  std::size_t feeds = 0;
  // i is always the position just after the character looked at. For "a\nb\nc" and 2 lines, the
  // second line feed met is at index 1, so start becomes 2 and "b\nc" is kept. With too few line
  // feeds start stays 0 and the whole log is used.
  for (std::size_t i = log.size(); i > 0; --i) {
    if (log[i - 1] == '\n' && ++feeds == lines) {
      start = i;
      break;
    }
  }
  std::string tail;
  for (std::size_t pos = start;;) {
    const std::size_t feed = log.find('\n', pos);
    tail += StripLogStamp(log.substr(pos, feed == std::string_view::npos ? feed : feed - pos));
    if (feed == std::string_view::npos) break;
    tail += '\n';
    pos = feed + 1;
  }
  return tail;
}

void LogTailKeeper::Append(std::string_view piece) {
  kept_.append(piece);
  line_feeds_ += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  // Lines beyond twice those wanted are let go, so a log of any size costs
  // a bounded amount of memory (rows are cut at 64 KiB by the server).
  if (line_feeds_ <= 2 * lines_ + 1) return;
  std::size_t cut = 0;
  // With lines_ at 2, the sixth line feed sets off a cut: 6 - 2 - 1 = 3 lines go and 3 line feeds
  // stay, enough for two whole lines and a partial one. Waiting for twice the need spares an erase
  // on every piece.
  for (std::size_t drop = line_feeds_ - lines_ - 1; drop > 0; --drop) {
    // drop is below the number of line feeds in kept_, so find cannot miss as long as line_feeds_
    // is kept exact.
    cut = kept_.find('\n', cut) + 1;
  }
  kept_.erase(0, cut);
  line_feeds_ = lines_ + 1;
}

}  // namespace ci
