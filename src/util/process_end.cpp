/*
 * A process-wide atomic flag starts out false and, once set, is never cleared.
 */
#include "util/process_end.h"

#include <atomic>

namespace util {
namespace {

std::atomic<bool> threads_left{false};

}  // namespace

void LeaveThreadsRunning() { threads_left.store(true); }

bool ThreadsLeftRunning() { return threads_left.load(); }

}  // namespace util
