// The line logger for long-running services: each line starts with the local
// date and time to the second ("2026/12/15 19:16:23 ") and reaches the
// output in one write, so lines from many threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace util {

// Returns `message` prefixed with the local time of `when` and ending in
// exactly one added line feed (none added if it already ends with one).
// Control characters inside the message are escaped (util/control_escape.h),
// so a call never writes more than its one line (and the blank lines of
// line feeds that end the message, as before).
std::string FormatLogLine(std::time_t when, std::string_view message);

// Writes timestamped lines to a file descriptor. Safe to call from any
// thread; a failed write is dropped, since there is nowhere left to report it.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  void Log(std::string_view message) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  // Written under mu_ only, so that each line reaches it as a single
  // uninterrupted write.
  const int fd_ GUARDED_BY(mu_);
};

// Returns the process-wide logger on standard error.
Logger& StderrLogger();

}  // namespace util
