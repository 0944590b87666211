/*
 * Picks the first finished run out of a branch's listing and gathers the log tails of its failing
 * tasks. newestFinishedRun returns the run with its task list; failedTaskLogs settles which tasks
 * to report, then streams their logs one after another, each into a fresh LogTailKeeper, from the
 * pod or over REST by server version. A log that cannot be read leaves its reason in that task's
 * entry and the others go on. The keeper splits pieces into lines through AddToLine and EndLine,
 * and Tail joins what is held without ending the line in progress.
 */
#include "ci/failed_run.h"

#include <algorithm>
#include <map>

#include "ci/rest_logs.h"
#include "ci/run_listing.h"
#include "ci/task_logs.h"
#include "util/go_quote.h"
#include "util/json_writer.h"

namespace ci {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run known only from its tasks: finished when all of them are, and
// then failed as badly as its worst task.
bool SettleFromTasks(workflowRun& run, const std::vector<ciTask>& tasks) {
  // Without tasks nothing shows that the run has finished.
  if (tasks.empty()) return false;
  std::string status = "success";
  for (const ciTask& task : tasks) {
    if (!IsFinished(task.Status)) return false;
    // A failure outranks a cancellation in whatever order they come: cancelled, failure, success
    // settles as failure. Other finished statuses, such as skipped, change nothing.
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
    // The highest task id wins whatever the list order: a job that failed as task 5 and passed as
    // task 9 keeps task 9 and is not reported.
    if (!added && task.ID > at->second.ID) at->second = task;
  }
  std::vector<ciTask> failing;
  for (auto& [name, task] : newest) {
    if (IsFailedStatus(task.Status)) failing.push_back(task);
  }
  // The map yields tasks by job name, so the order by id has to be made here.
  std::sort(failing.begin(), failing.end(),
            [](const ciTask& a, const ciTask& b) { return a.ID < b.ID; });
  return failing;
}

}  // namespace

bool IsFailedStatus(std::string_view status) {
  return IsFinished(status) && status != "success" && status != "skipped";
}

util::Result<finishedRun> newestFinishedRun(const forgejo::forgejoClient& client,
                                            const forgejo::ServerVersion& version,
                                            const std::string& branch) {
  util::Result<runListing> listing = listBranchRuns(client, version, branch);
  if (!listing.ok()) return util::Wrap("fetching runs", listing.error());
  for (const workflowRun& listed : listing.value().runs) {
    // A run known only from its tasks has no status to test yet; SettleFromTasks decides about it
    // once they are fetched.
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
                                          std::size_t tail_bytes,
                                          std::chrono::milliseconds program_time_limit) {
  std::vector<failedTaskLog> failed;
  for (ciTask& task : FailingTasks(found.tasks)) {
    if (failed.size() == max_tasks) break;
    failed.push_back({std::move(task), "", ""});
  }
  if (failed.empty()) return failed;

  if (!version.AtLeast(kRestLogsSince)) {
    for (failedTaskLog& entry : failed) {
      LogTailKeeper keeper(tail_lines, tail_bytes);
      const taskLogStream streamed = streamTaskLog(
          pod.ns, pod.deployment, pod.container, pod.log_prefix, client.repo, entry.task.ID,
          [&keeper](std::string_view piece) {
            // The stream is never stopped early, since which lines are the last is known only at
            // its end.
            keeper.Append(piece);
            return true;
          },
          program_time_limit);
      if (streamed.error) {
        entry.error = streamed.error.message();
      } else {
        entry.log_tail = keeper.Tail();
      }
    }
    return failed;
  }

  // One listing serves every entry. If it fails, the loop still runs so that each entry carries
  // the reason.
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
    LogTailKeeper keeper(tail_lines, tail_bytes);
    util::Result<int64_t> written =
        streamJobLog(client, version, log.value(), 0, [&keeper](std::string_view piece) {
          keeper.Append(piece);
          return true;
        });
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
  // The two extra bytes are the least that can follow the seconds, "Z ", and they keep line[pos]
  // below in range.
  if (line.size() < kShape.size() + 2) return line;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return line;
  }
  std::size_t pos = kShape.size();
  if (line[pos] == '.') {
    const std::size_t digits = ++pos;
    while (pos < line.size() && IsDigit(line[pos])) ++pos;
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
  for (std::size_t i = log.size(); i > 0; --i) {
    // With "a\nb\nc" and lines = 2, the second feed from the end is at index 1, so start is 2 and
    // "b\nc" is kept. With too few feeds start stays 0 and the whole log is kept.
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

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes a UTF-8 sequence starting with `lead` takes; 1 for a byte that
// starts none.
std::size_t SequenceLength(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// `text` without a character cut off at its end.
std::string_view WholeCharactersAtStart(std::string_view text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const char c = text[text.size() - back];
    if (IsContinuationByte(c)) continue;
    // For a text ending in E2 80, the lead byte is found at back = 2 but starts a sequence of 3,
    // so both bytes go. A complete sequence has a length equal to back and stays.
    if (SequenceLength(c) > back) text.remove_suffix(back);
    break;
  }
  return text;
}

// `text` without a character cut off at its start.
std::string_view WholeCharactersAtEnd(std::string_view text) {
  // No UTF-8 character has more than three continuation bytes, so a longer row of them is not one
  // cut character.
  for (int i = 0; i < 3 && !text.empty() && IsContinuationByte(text.front()); ++i) {
    text.remove_prefix(1);
  }
  return text;
}

// What `text` takes inside a JSON string as the messages write it.
std::size_t JsonSize(std::string_view text) {
  std::string written;
  util::AppendJsonString(written, text);
  // The two bytes taken off are the quotes around the string.
  return written.size() - 2;
}

}  // namespace

LogTailKeeper::LogTailKeeper(std::size_t lines, std::size_t max_bytes)
    : lines_(lines), max_bytes_(max_bytes), edge_(max_bytes / 16) {}

void LogTailKeeper::Append(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t feed = piece.find('\n');
    AddToLine(piece.substr(0, feed));
    if (feed == std::string_view::npos) return;
    EndLine();
    piece.remove_prefix(feed + 1);
  }
}

void LogTailKeeper::AddToLine(std::string_view part) {
  length_ += part.size();
  if (max_bytes_ == 0) {
    head_.append(part);
    return;
  }
  // The inner min keeps the unsigned subtraction from wrapping. Once head_ is full, room is 0 and
  // everything goes to end_.
  const std::size_t room = edge_ - std::min(edge_, head_.size());
  head_.append(part.substr(0, room));
  part.remove_prefix(std::min(room, part.size()));
  // Past the start only the last `edge_` bytes matter; twice that is held
  // at most, so that keeping them costs no copy per byte.
  if (part.size() >= 2 * edge_) {
    end_.assign(part.substr(part.size() - edge_));
    return;
  }
  end_.append(part);
  if (end_.size() > 2 * edge_) end_.erase(0, end_.size() - edge_);
}

void LogTailKeeper::CurrentLine(std::string& out) const {
  if (end_.empty()) {
    out.assign(StripLogStamp(head_));
    return;
  }
  // Whether a line is cut depends on its length, not on how it was split into pieces. With edge_ =
  // 10, 20 bytes stay whole; at 21, end_ still holds 11, but only its last 10 are told and 1 byte
  // is reported cut.
  if (head_.size() + end_.size() == length_ && end_.size() <= edge_) {
    out.assign(head_);
    out.append(end_);
    // StripLogStamp returns a suffix of out, so the difference in size is the length of the stamp.
    out.erase(0, out.size() - StripLogStamp(out).size());
    return;
  }
  const std::string_view start = WholeCharactersAtStart(head_);
  const std::string_view finish =
      WholeCharactersAtEnd(std::string_view(end_).substr(end_.size() - std::min(edge_, end_.size())));
  // Counts the bytes of characters split at either edge as cut, but not the stamp, which is
  // removed only afterwards.
  const uint64_t cut = length_ - start.size() - finish.size();
  out.assign(StripLogStamp(start));
  out.append("[\u2026 " + std::to_string(cut) + " bytes cut \u2026]");
  out.append(finish);
}

void LogTailKeeper::EndLine() {
  if (lines_ > 0) {
    if (done_.size() < lines_) done_.resize(lines_);
    CurrentLine(done_[done_next_]);
    done_next_ = (done_next_ + 1) % lines_;
    done_count_ = std::min(done_count_ + 1, lines_);
  }
  head_.clear();
  end_.clear();
  length_ = 0;
}

std::string LogTailKeeper::Tail() const {
  if (lines_ == 0) return "";
  std::vector<std::string> told;
  const bool open_line = length_ > 0;
  // A line in progress takes one of the lines_ places. After a final line feed length_ is 0, so no
  // empty line is added.
  const std::size_t from_done = std::min(done_count_, open_line ? lines_ - 1 : lines_);
  // The newest `from_done` lines of the ring, oldest first.
  for (std::size_t i = from_done; i > 0; --i) {
    // Adding lines_ before subtracting avoids unsigned wrap: with lines_ = 3, done_next_ = 1 and a
    // full ring, the slots read are 1, 2, 0.
    told.push_back(done_[(done_next_ + lines_ - i) % lines_]);
  }
  if (open_line) CurrentLine(told.emplace_back());
  std::size_t first = 0;
  if (max_bytes_ > 0) {
    // Each line but the first is preceded by "\n", two bytes in JSON.
    std::size_t size = 0;
    for (const std::string& line : told) size += JsonSize(line) + 2;
    size -= told.empty() ? 0 : 2;
    // Drops the oldest lines first and stops at the last one, which is told even if it alone is
    // over the bound.
    while (size > max_bytes_ && first + 1 < told.size()) {
      size -= JsonSize(told[first]) + 2;
      ++first;
    }
  }
  std::string tail;
  for (std::size_t i = first; i < told.size(); ++i) {
    if (i > first) tail += '\n';
    tail += told[i];
  }
  return tail;
}

}  // namespace ci
