// How the process ends. main is the one place that ends it; a command that
// leaves threads behind which it cannot join (a request stuck on a slot, a
// write that nobody reads) says so before it returns, and main then ends the
// process without the exit-time clean-up that must not run under them.
#pragma once

namespace util {

// Safe to call from any thread.
void LeaveThreadsRunning();
// Whether a command left threads running.
bool ThreadsLeftRunning();

}  // namespace util
