// What failed in a branch's newest finished run, right on every supported
// Forgejo: the run, its failing tasks and the end of each one's log (over
// REST on v16 on, out of the pod with kubectl before).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ci/runs.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "util/error.h"

namespace ci {

// Where the pod keeps task logs; the defaults are those of `ci logs`.
struct podLogLocation {
  std::string ns = "dev";
  std::string deployment = "forgejo";
  std::string container = "forgejo";
  std::string log_prefix = "/data/gitea/actions_log";
};

// True for a finished task or run that did not succeed (failure,
// cancelled); skipped is not a failure.
bool IsFailedStatus(std::string_view status);

// A finished run and every task of it.
struct finishedRun {
  workflowRun run;
  std::vector<ciTask> tasks;
};

// The newest finished run of `branch`. On servers without a runs listing
// (before v12) a run's status is not known: a run counts as finished when
// every task of it has, and failed when one of them failed.
util::Result<finishedRun> newestFinishedRun(const forgejo::forgejoClient& client,
                                            const forgejo::ServerVersion& version,
                                            const std::string& branch);

// One failing task and the end of its log.
struct failedTaskLog {
  ciTask task;
  std::string log_tail;  // the last lines, time stamps removed, joined by "\n"
  std::string error;     // why the log could not be read; log_tail is then empty
};

// The failing tasks of `found` (an earlier attempt of a job that was run
// again is left out), by task id, at most `max_tasks`, each with the last
// `tail_lines` lines of its log, held as LogTailKeeper does with
// `tail_bytes`; logs are streamed, never held whole. Above zero,
// `program_time_limit` bounds each program run to read a log out of the
// pod.
std::vector<failedTaskLog> failedTaskLogs(const forgejo::forgejoClient& client,
                                          const forgejo::ServerVersion& version,
                                          const finishedRun& found, const podLogLocation& pod,
                                          std::size_t max_tasks, std::size_t tail_lines,
                                          std::size_t tail_bytes,
                                          std::chrono::milliseconds program_time_limit = {});

// The last `lines` lines of a log (a final line feed ends the last line, it
// does not start another), each without its leading time stamp, joined by
// "\n".
std::string LogTail(std::string_view log, std::size_t lines);

// `line` without a leading "2006-01-02T15:04:05.0000000Z " (any number of
// fraction digits, or none), the stamp Forgejo puts on every stored row.
std::string_view StripLogStamp(std::string_view line);

// Keeps the end of a log that arrives piece by piece, in bounded memory.
class LogTailKeeper {
 public:
  // Keeps the last `lines` lines. Above zero, `max_bytes` bounds the tail
  // as written inside a JSON string too: a line longer than a sixteenth of
  // it in both its start and its end keeps those two around a mark
  // "[… N bytes cut …]", and older lines are let go until the tail fits.
  // Without it a line is kept whole, however long.
  explicit LogTailKeeper(std::size_t lines, std::size_t max_bytes = 0);
  void Append(std::string_view piece);
  // As LogTail of everything appended, within the bounds.
  std::string Tail() const;

 private:
  void AddToLine(std::string_view part);
  void EndLine();
  // Puts into `out` the line in progress, its stamp removed and, if it is
  // too long, cut.
  void CurrentLine(std::string& out) const;

  std::size_t lines_;
  std::size_t max_bytes_;
  std::size_t edge_;              // bytes kept of each end of a long line
  // The last complete lines, as they are told, in a ring: the oldest at
  // done_next_ once it is full. Its strings are reused, so a log of
  // millions of lines allocates nothing per line.
  std::vector<std::string> done_;
  std::size_t done_next_ = 0;
  std::size_t done_count_ = 0;
  std::string head_;              // the line in progress: its first bytes
  std::string end_;               // and, past those, its last bytes
  uint64_t length_ = 0;           // bytes of the line in progress
};

}  // namespace ci
