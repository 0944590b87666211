// Waiting for SIGINT and SIGTERM on an ordinary thread. The handler only
// writes the signal number into a pipe, so any thread may wait for it, and
// signals that arrive while nobody waits are absorbed instead of ending the
// process.
#pragma once

#include <initializer_list>

#include "util/error.h"

namespace util {

class SignalWaiter {
 public:
  SignalWaiter() = default;
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Installs handlers for `signals`; from now on they no longer end the
  // process. Only one SignalWaiter may be started per process: its pipe is
  // never closed, since a handler may still be writing to it.
  Error Start(std::initializer_list<int> signals);

  // Blocks until one of the signals arrives or Stop is called. Returns the
  // signal number, or 0 after Stop.
  int Wait();

  // Wakes Wait with 0. Safe from any thread.
  void Stop();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace util
