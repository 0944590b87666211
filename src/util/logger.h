// The line logger for long-running services: each line starts with the local
// date and time to the second ("2026/12/15 19:16:23 ") and reaches the
// output in one write, so lines from many threads never interleave.
//
// The process-wide logger on standard error never makes its caller wait
// long: lines go through a bounded queue to a writer thread of their own,
// so a standard error that nobody reads (a paused terminal, a stuck pipe)
// costs lines, counted and reported once it is read again, not the service.
// While the output keeps up, a caller waits the moment it takes for its line
// to be written, so the log shows what happened before the caller goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace util {

// Returns `message` prefixed with the local time of `when` and ending in
// exactly one added line feed (none added if it already ends with one).
// Control characters inside the message are escaped (util/control_escape.h),
// so a call never writes more than its one line (and the blank lines of
// line feeds that end the message, as before).
std::string FormatLogLine(std::time_t when, std::string_view message);

// What a queued logger may hold before it drops lines.
inline constexpr std::size_t kLogQueueBytes = 256 << 10;
// How long a caller waits for its line to be written before taking the
// output to be stalled; until the queue is empty again, nobody waits.
inline constexpr std::chrono::milliseconds kLogHandOffWait{50};

// Writes timestamped lines to a file descriptor. Safe to call from any
// thread; a failed write is dropped, since there is nowhere left to report it.
class Logger {
 public:
  enum class Mode {
    kDirect,  // written by the caller: for files, which never stall
    kQueued,  // handed to a writer thread: for pipes and terminals
  };

  explicit Logger(int fd, Mode mode = Mode::kDirect,
                  std::size_t max_queued_bytes = kLogQueueBytes);
  // A queued logger writes what it holds first; one whose output stalls
  // must not be destroyed (StderrLogger never is).
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message) EXCLUDES(mu_);
  // Writes `text` as it is, with no time in front: for commands whose lines
  // have a fixed form. Queued like Log.
  void WriteRaw(std::string text) EXCLUDES(mu_);

  // Waits until every line handed in so far is written, or `deadline`;
  // whether they all were. Direct loggers are always done.
  bool Flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const EXCLUDES(mu_);

 private:
  void WriteDirect(std::string_view line) EXCLUDES(write_mu_);
  void Enqueue(std::string line) EXCLUDES(mu_);
  void RunWriter() EXCLUDES(mu_);

  const int fd_;
  const Mode mode_;
  const std::size_t max_queued_bytes_;

  // Held across each direct write, so that each line reaches the output as
  // one uninterrupted write.
  util::Mutex write_mu_;

  mutable util::Mutex mu_;
  std::condition_variable_any cv_;
  // Started by the first line, so a process that logs nothing pays nothing.
  bool writer_started_ GUARDED_BY(mu_) = false;
  bool writer_failed_ GUARDED_BY(mu_) = false;  // no thread could be started
  bool stopping_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;  // a line is out of the queue, not yet written
  bool stalled_ GUARDED_BY(mu_) = false;  // a hand-off timed out; nobody waits
  std::uint64_t queued_lines_ GUARDED_BY(mu_) = 0;   // ever handed in
  std::uint64_t written_lines_ GUARDED_BY(mu_) = 0;  // ever taken out and written
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t reported_dropped_ GUARDED_BY(mu_) = 0;
  // Set once, under mu_, by the first queued line; joined by the destructor.
  std::thread writer_;
};

// Returns the process-wide logger on standard error (queued).
Logger& StderrLogger();

// How long a command that ends waits for its last lines to reach standard
// error.
inline constexpr std::chrono::seconds kStderrFlushGrace{2};

// Called by a service as it returns: waits up to `grace` for StderrLogger's
// lines. When they cannot all be written, its writer is left to the end of
// the process (util/process_end.h).
void FlushStderrLogger(std::chrono::milliseconds grace = kStderrFlushGrace);

}  // namespace util
