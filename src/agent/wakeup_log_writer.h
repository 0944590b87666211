// The WAKEUP log's single writer: lines are queued by the request handlers
// and written in order by a thread of its own, so that output nobody reads
// holds up that thread alone, never a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace agent {

// How much may wait for the writer before further lines are dropped.
inline constexpr std::size_t kMaxQueuedLogBytes = std::size_t{64} << 20;

// Safe to call from any thread.
class WakeupLogWriter {
 public:
  // Writes to `out_fd` (not owned); `err_fd` receives the reports of
  // dropped lines.
  WakeupLogWriter(int out_fd, int err_fd, std::size_t max_queued_bytes = kMaxQueuedLogBytes);
  // Writes what is queued, then stops. Blocks while a write blocks: use
  // Flush with a deadline first, and end the process instead when it fails.
  ~WakeupLogWriter() EXCLUDES(mu_);
  WakeupLogWriter(const WakeupLogWriter&) = delete;
  WakeupLogWriter& operator=(const WakeupLogWriter&) = delete;

  // Queues `line` (a whole line) behind those queued before it, or, when
  // the queue is full, drops and counts it. Never waits for the output.
  void Write(std::string line) EXCLUDES(mu_);

  // Has `message` (a whole line) written to `err_fd` by the writer's thread,
  // before the next log line. Only the newest waiting warning is kept, since
  // each one supersedes the last. Never waits for the output.
  void Warn(std::string message) EXCLUDES(mu_);

  // Waits until every queued line and warning is written or `deadline`
  // passes; true when nothing is left to write.
  bool Flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  void WriteOut(int fd, const std::string& text);

  const int out_fd_;
  const int err_fd_;
  const std::size_t max_queued_bytes_;

  mutable util::Mutex mu_;
  std::condition_variable_any wake_;     // with mu_: a line or warning is queued, or stopping_
  std::condition_variable_any written_;  // with mu_: the queue ran empty
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;  // a line is out of the queue, not yet written
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t reported_dropped_ = 0;  // writer thread only
  std::string warning_ GUARDED_BY(mu_);  // the newest warning not yet written

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace agent
