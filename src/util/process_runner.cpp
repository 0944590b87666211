#include "util/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "util/child_spawn.h"
#include "util/owned_fd.h"
#include "util/system_error.h"

namespace util {
namespace {

// Reads of standard output always have at least this much room.
constexpr size_t kReadChunk = size_t{1} << 20;

// Moves bytes between the child's pipes until its output ends and its input
// is fed or refused, or the time limit is reached.
Error Pump(std::string_view input, OwnedFd& in, OwnedFd& out, OwnedFd& err,
           std::optional<Clock::time_point> deadline, std::chrono::milliseconds time_limit,
           ProcessOutput& output, SigpipeGuard& sigpipe) {
  size_t fed = 0;
  while (in.open() || out.open() || err.open()) {
    if (deadline && Clock::now() >= *deadline) {
      return TimedOut(time_limit);
    }
    pollfd fds[3] = {{in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (poll(fds, 3, PollWait(deadline)) < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (fds[0].revents != 0) {
      const ssize_t n = write(in.get(), input.data() + fed, input.size() - fed);
      if (n >= 0) {
        fed += static_cast<size_t>(n);
        if (fed == input.size()) in.Reset();
      } else if (errno == EPIPE) {
        sigpipe.NoteRaised();
        in.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("writing to child", errno);
      }
    }
    if (fds[1].revents != 0) {
      if (Error error = output.out.Reserve(kReadChunk)) return error;
      const ssize_t n = read(out.get(), output.out.free_space(), output.out.free_size());
      if (n > 0) {
        output.out.Commit(static_cast<size_t>(n));
      } else if (n == 0) {
        out.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("reading from child", errno);
      }
    }
    if (fds[2].revents != 0) {
      char buffer[65536];
      const ssize_t n = read(err.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.err.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        err.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("reading from child", errno);
      }
    }
  }
  return Error();
}

}  // namespace

Result<ProcessOutput> RunProcess(const ProcessRequest& request) {
  if (request.argv.empty()) return Error("exec: no command");
  const std::optional<std::string> path = LookPath(request.argv[0]);
  if (!path) return NotFoundOnPath(request.argv[0]);

  Pipe in, out, err;
  if (request.input) {
    if (Error error = OpenPipe(in)) return error;
    // Writes take what fits, so a full pipe never blocks reading the output.
    fcntl(in.write_end.get(), F_SETFL, O_NONBLOCK);
  }
  if (Error error = OpenPipe(out)) return error;
  if (request.capture_stderr) {
    if (Error error = OpenPipe(err)) return error;
  }

  SigpipeGuard sigpipe;
  pid_t pid = -1;
  if (Error error = Spawn(*path, request.argv, in.read_end.get(), out.write_end.get(),
                          err.write_end.get(), sigpipe.old_mask(), pid)) {
    return error;
  }
  // Only the child may hold these ends, or end of file never comes.
  in.read_end.Reset();
  out.write_end.Reset();
  err.write_end.Reset();

  std::optional<Clock::time_point> deadline;
  if (request.time_limit.count() > 0) deadline = Clock::now() + request.time_limit;
  ProcessOutput output;
  Error pumped = Pump(request.input.value_or(std::string_view()), in.write_end, out.read_end,
                     err.read_end, deadline, request.time_limit, output, sigpipe);
  if (pumped) {
    // Nobody will read or feed the child any more; don't wait on its whim.
    kill(pid, SIGKILL);
  }
  in.write_end.Reset();
  out.read_end.Reset();
  err.read_end.Reset();
  bool timed_out = false;
  const int status = deadline && !pumped ? WaitUntil(pid, *deadline, &timed_out) : Wait(pid);
  if (pumped) return pumped;
  if (timed_out) return TimedOut(request.time_limit);
  if (Error error = StatusError(status)) return error;
  return output;
}

}  // namespace util
