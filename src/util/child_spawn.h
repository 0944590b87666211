// The pieces that start another program with pipes for its standard
// streams, shared by the runners that collect a program's output and those
// that stream it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/owned_fd.h"

namespace util {

// A pipe whose two ends are close-on-exec, so a child gets only the ends
// it is given explicitly.
struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};

// Opens a pipe, made large (1 MiB) where the system allows, so each wakeup
// moves a large block instead of 64 KiB.
Error OpenPipe(Pipe& pipe);

// Finds `name` on PATH the way a shell does: the first regular file with
// execute permission; an empty PATH entry means the current directory. A
// name with a slash is taken as it is.
std::optional<std::string> LookPath(const std::string& name);

// The error for a path lookup that found nothing, naming the program.
Error NotFoundOnPath(const std::string& name);

// "exit status N", "signal: killed" (the signal's description), or success.
Error StatusError(int status);

// True when the wait status says the program was ended by SIGPIPE.
bool EndedByBrokenPipe(int status);

// A write to a pipe whose reader has gone raises SIGPIPE in the writing
// thread, which would end the whole program when a child exits before
// reading all its input. Blocking it in this thread for the run turns it
// into EPIPE without touching the process-wide disposition (which belongs to
// the program, for its own standard output). A SIGPIPE our writes raised is
// consumed before the old mask returns, so it is not delivered late.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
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

// Starts the program at `path` with `argv` and the given descriptors as its
// standard streams (stdin_fd < 0: /dev/null; stderr_fd < 0: ours), our
// environment and no other descriptor of ours; `child_mask` is its signal
// mask.
Error Spawn(const std::string& path, const std::vector<std::string>& argv, int stdin_fd,
            int stdout_fd, int stderr_fd, const sigset_t& child_mask, pid_t& pid);

// Waits for the child to end, through interruptions; its wait status.
int Wait(pid_t pid);

using Clock = std::chrono::steady_clock;

// Waits for the child until `deadline`, then kills it; *timed_out says
// whether it had to be killed. Returns its wait status.
int WaitUntil(pid_t pid, Clock::time_point deadline, bool* timed_out);

// "timed out after 2m0s" (the limit, as flags write durations).
Error TimedOut(std::chrono::milliseconds limit);

// Milliseconds poll may wait before `deadline` (rounded up, so the wait
// never ends early, and at most a minute), -1 without one.
int PollWait(std::optional<Clock::time_point> deadline);

}  // namespace util
