#include "util/signal_waiter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/system_error.h"

namespace util {
namespace {

std::atomic<int> signal_pipe{-1};

extern "C" void OnSignal(int signo) {
  const int saved_errno = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means a wake-up is already waiting; dropping this one is
    // fine since only the first signal counts.
    [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

SignalWaiter::~SignalWaiter() {
  // The handlers stay installed (later signals are absorbed) and stop
  // writing anywhere. The pipe stays open: a handler running on another
  // thread may have read its descriptor just before, and a closed one could
  // by now name another file, or a pipe without reader raise SIGPIPE. A full
  // pipe only drops the byte.
  signal_pipe.store(-1);
}

Error SignalWaiter::Start(std::initializer_list<int> signals) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("pipe", errno);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // Reads block; only the handler's writes must never block.
  fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) & ~O_NONBLOCK);
  signal_pipe.store(write_fd_);

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : signals) {
    if (sigaction(signo, &action, nullptr) != 0) {
      return SystemError("sigaction", errno);
    }
  }
  return Error();
}

int SignalWaiter::Wait() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = read(read_fd_, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}

void SignalWaiter::Stop() {
  const unsigned char byte = 0;
  [[maybe_unused]] ssize_t written = write(write_fd_, &byte, 1);
}

}  // namespace util
