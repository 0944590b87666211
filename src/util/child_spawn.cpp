/*
 * Starts a program on chosen descriptors, waits for it and turns its wait status into an error. A
 * SigpipeGuard has to exist before Spawn if its old_mask() is to be the child's mask. Spawn fills
 * in the pid that Wait or WaitUntil then reaps, and StatusError or EndedByBrokenPipe reads the
 * status they return. PollWait turns the same kind of deadline that WaitUntil takes into a
 * time-out for poll.
 */
#include "util/child_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "util/ascii.h"
#include "util/go_duration.h"
#include "util/go_quote.h"
#include "util/system_error.h"

extern char** environ;

namespace util {
namespace {

constexpr int kPipeSize = 1 << 20;

}  // namespace

Error OpenPipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  pipe.read_end.Reset(fds[0]);
  pipe.write_end.Reset(fds[1]);
  // A smaller pipe only costs speed.
  fcntl(fds[0], F_SETPIPE_SZ, kPipeSize);
  return Error();
}

std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    // For a PATH of "/usr/bin::/opt" and the name "git" the candidates are /usr/bin/git, ./git and
    // /opt/git. The last entry has no colon after it, and substr then takes all that remains. An
    // unset PATH acts as one empty entry.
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

Error NotFoundOnPath(const std::string& name) {
  return Error("exec: " + Quote(name) + ": executable file not found in $PATH");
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
    // The system's descriptions start with a capital: SIGKILL's "Killed" becomes "signal: killed".
    text[0] = ToLowerAscii(text[0]);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error("signal: " + text);
  }
  return Error("unexpected wait status " + std::to_string(status));
}

bool EndedByBrokenPipe(int status) {
  // A shell reports a child's SIGPIPE as its own exit status 128 + 13.
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE);
}

SigpipeGuard::SigpipeGuard() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending here belongs to the caller, so the destructor must leave it pending.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  // This has to happen while SIGPIPE is still blocked, since restoring a mask that allows it would
  // deliver the pending signal at once. It relies on the writer having called NoteRaised. The zero
  // time-out makes the call return even when nothing is pending, and only an interruption repeats
  // it.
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

Error Spawn(const std::string& path, const std::vector<std::string>& argv_text, int stdin_fd,
            int stdout_fd, int stderr_fd, const sigset_t& child_mask, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The duplicate made by dup2 is not close-on-exec, so the child keeps its standard streams
  // although the pipe ends themselves close.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Descriptors opened elsewhere without close-on-exec stay ours too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Without this the child would inherit the calling thread's mask, including a SIGPIPE blocked by
  // SigpipeGuard.
  posix_spawnattr_setsigmask(&attr, &child_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The pointers borrow from argv_text, which must stay unchanged until posix_spawn returns.
  for (const std::string& arg : argv_text) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return SystemError("exec", path, rc);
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
    // The child is looked at before the clock, so one that has ended by the deadline still reports
    // its own status. *timed_out is written only here, so the caller must set it to false
    // beforehand.
    if (Clock::now() >= deadline) {
      *timed_out = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, and waiting once more reaps the child so that no
      // zombie is left.
      return Wait(pid);
    }
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut short so as not to sleep past the
    // deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Error TimedOut(std::chrono::milliseconds limit) {
  return Error("timed out after " + FormatDuration(limit));
}

int PollWait(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  // With 0.4 ms left this gives 1, and a deadline already past gives 0, so poll returns at once.
  // Five minutes left gives 60000, so a poll that times out does not prove the deadline has come.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

}  // namespace util
