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

#include "util/ascii.h"
#include "util/go_duration.h"
#include "util/go_quote.h"
#include "util/owned_fd.h"
#include "util/system_error.h"

extern char** environ;

namespace util {
namespace {

// Pipes hold this much when the system allows it, so each wakeup moves a
// large block instead of 64 KiB.
constexpr int kPipeSize = 1 << 20;
// Reads of standard output always have at least this much room.
constexpr size_t kReadChunk = size_t{1} << 20;

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

// Close-on-exec on both ends: the child gets only the ends it is given
// explicitly, and children started by other threads get none.
Error OpenPipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
  // A smaller pipe only costs speed.
  fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
  return Error();
}

// Finds `name` on PATH the way a shell does: the first regular file with
// execute permission; an empty PATH entry means the current directory.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    if (candidate.empty()) candidate.push_back('.');
    candidate += '/';
    candidate += name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* description = sigdescr_np(sig);
    std::string text = description ? description : "signal " + std::to_string(sig);
    text[0] = ToLowerAscii(text[0]);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error("signal: " + text);
  }
  return Error("unexpected wait status " + std::to_string(status));
}

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread, which would end the whole program when a child exits before
// reading all its input. Blocking it in this thread for the run turns it
// into EPIPE without touching the process-wide disposition (which belongs to
// the program, for its own standard output). A SIGPIPE our writes raised is
// consumed before the old mask returns, so it is not delivered late.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec no_wait{0, 0};
      while (sigtimedwait(&set, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // The mask the caller had, for the child.
  const sigset_t& old_mask() const { return old_mask_; }
  void NoteRaised() { raised_ = true; }

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Starts the child with the given ends as its standard streams; the
// caller's signal mask is restored in it.
Error Spawn(const std::string& path, const ProcessRequest& request,
            int stdin_fd, int stdout_fd, int stderr_fd,
            const sigset_t& child_mask, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Descriptors opened elsewhere without close-on-exec stay ours too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setsigmask(&attr, &child_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SystemError("exec", path, rc);
  return Error();
}

using Clock = std::chrono::steady_clock;

Error TimedOut(std::chrono::milliseconds limit) {
  return Error("timed out after " + FormatDuration(limit));
}

// Milliseconds poll may wait before `deadline` (rounded up, so the wait
// never ends early), -1 without one.
int PollWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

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

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits for the child until `deadline`, then kills it; *timed_out says
// whether it had to be killed. A child that closed its output has almost
// always ended, so the first looks come quickly.
int WaitUntil(pid_t pid, Clock::time_point deadline, bool* timed_out) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (Clock::now() >= deadline) {
      *timed_out = true;
      kill(pid, SIGKILL);
      return Wait(pid);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<ProcessOutput> RunProcess(const ProcessRequest& request) {
  if (request.argv.empty()) return Error("exec: no command");
  const std::optional<std::string> path = LookPath(request.argv[0]);
  if (!path) {
    return Error("exec: " + Quote(request.argv[0]) + ": executable file not found in $PATH");
  }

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
  if (Error error = Spawn(*path, request, in.read_end.get(), out.write_end.get(),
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
