// Running a piece of work in a child process of this one, so that what the
// work loads and allocates (a TLS library, say) leaves with the child
// instead of staying in a long-lived process that needs it only once.
#pragma once

#include <chrono>
#include <functional>

#include "util/error.h"

namespace util {

// Runs `work` in a child made with fork() and returns the error it
// returns, its message carried back through a pipe. The child has the
// calling thread alone: `work` must not need a lock that another thread
// of this process may hold (glibc keeps malloc, stdio and dlopen usable),
// and it ends with _exit, so nothing of it is flushed or destroyed. A child
// still running after `time_limit` is killed and the call fails with
// "timed out after 35s"; one that dies fails with its wait status
// ("signal: segmentation fault"). Blocks the calling thread until the
// child has ended.
Error RunForked(const std::function<Error()>& work, std::chrono::milliseconds time_limit);

}  // namespace util
