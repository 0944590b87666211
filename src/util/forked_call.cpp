/*
 * Runs a function in a forked child and brings its Error back through a pipe as a tag, "0" or "1",
 * with the message after it. The child ends in ReportAndExit and never returns to the caller; the
 * parent reads until end of file or the deadline, kills the child if that wait failed, and reaps
 * it before judging the outcome.
 */
#include "util/forked_call.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "util/child_spawn.h"
#include "util/go_duration.h"
#include "util/owned_fd.h"
#include "util/system_error.h"

namespace util {
namespace {

// What the child sends: nothing on success, else the error's message.
void ReportAndExit(int fd, const Error& result) {
  const std::string& text = result ? result.message() : std::string();
  // An error with an empty message still fails.
  const std::string report = result ? "1" + text : "0";
  std::size_t done = 0;
  // One write may take only part of a long report, so each turn resumes at done.
  while (done < report.size()) {
    const ssize_t n = write(fd, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(2);
    done += static_cast<std::size_t>(n);
  }
  _exit(0);
}

pid_t WaitFor(pid_t pid, int* status) {
  for (;;) {
    const pid_t got = waitpid(pid, status, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

Error RunForked(const std::function<Error()>& work, std::chrono::milliseconds time_limit) {
  Pipe pipe;
  if (Error failed = OpenPipe(pipe)) return failed;
  const pid_t pid = fork();
  if (pid < 0) return Error("fork: " + ErrnoText(errno));
  if (pid == 0) {
    pipe.read_end.Reset();
    Error result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Error(e.what());
    } catch (...) {
      result = Error("unknown exception");
    }
    ReportAndExit(pipe.write_end.get(), result);
  }
  // While the parent held its own copy of the write end, read would never see end of file.
  pipe.write_end.Reset();

  // Read to end of file, the child's exit, or the deadline.
  std::string report;
  Error waiting;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      waiting = Error("timed out after " + FormatDuration(time_limit));
      break;
    }
    pollfd readable{.fd = pipe.read_end.get(), .events = POLLIN, .revents = 0};
    // poll takes an int, so long waits are sliced: a 90s limit polls for 60s, then about 30s, with
    // the deadline checked between.
    const int ready =
        poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      waiting = Error("poll: " + ErrnoText(errno));
      break;
    }
    char buffer[4096];
    const ssize_t n = read(pipe.read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  if (waiting) kill(pid, SIGKILL);
  int status = 0;
  if (WaitFor(pid, &status) < 0) return Error("waitpid: " + ErrnoText(errno));
  // The timeout comes first because the status after a kill would show only the signal; a bad
  // status in turn outranks a partial report.
  if (waiting) return waiting;
  if (Error ended = StatusError(status)) return ended;
  if (report.empty()) return Error("the child sent no result");
  if (report[0] == '0') return Error();
  // "1refused" yields "refused"; a lone "1" yields an empty message that still counts as failure.
  return Error(report.substr(1));
}

}  // namespace util
