// The WAKEUP log's single writer: lines are queued by the request handlers
// and written in order by a thread of its own, so that output nobody reads
// holds up that thread alone, never a request. The thread takes everything
// that waits in one go and writes it with one write(2).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace agent {

// How much may wait for the writer before further lines are dropped.
inline constexpr std::size_t kMaxQueuedLogBytes = std::size_t{64} << 20;
// How long the writer has nothing to write before it gives its buffers back.
inline constexpr std::chrono::milliseconds kLogReleaseAfter{1000};

// Safe to call from any thread. Its thread starts with the first line or
// warning, so a listener that never logs keeps no thread and no buffer.
class WakeupLogWriter {
 public:
  // Writes to `out_fd` (not owned); `err_fd` receives the reports of
  // dropped lines.
  WakeupLogWriter(int out_fd, int err_fd, std::size_t max_queued_bytes = kMaxQueuedLogBytes,
                  std::chrono::milliseconds release_after = kLogReleaseAfter);
  // Writes what is queued, then stops. Blocks while a write blocks: use
  // Flush with a deadline first, and end the process instead when it fails.
  ~WakeupLogWriter() EXCLUDES(mu_);
  WakeupLogWriter(const WakeupLogWriter&) = delete;
  WakeupLogWriter& operator=(const WakeupLogWriter&) = delete;

  // The lock that guards the queue. A caller whose own state must change in
  // the same step as a line is queued (the listener's pending list) guards
  // that state with this lock and queues with WriteLocked: one lock per
  // line for both.
  util::Mutex& mutex() RETURN_CAPABILITY(mu_) { return mu_; }

  // Queues `line` (a whole line) behind those queued before it, or, when
  // the queue is full, drops and counts it. Never waits for the output.
  void Write(std::string_view line) EXCLUDES(mu_);
  // The same for the line made of `parts` in turn, under the lock. True
  // when the writer's thread sleeps and must be woken with Wake once the
  // lock is released (so that it does not wake into a held lock).
  [[nodiscard]] bool WriteLocked(std::initializer_list<std::string_view> parts) REQUIRES(mu_);
  // Starts the thread, or has it look again if it sleeps.
  void Wake() EXCLUDES(mu_);
  // True while the thread is not started or sleeps, for the first caller
  // alone, who must then Wake it: whoever leaves lines with the source asks,
  // and of a run of them only one pays for the wake-up.
  bool TakeIdle() { return idle_.load(std::memory_order_relaxed) && idle_.exchange(false); }

  // `pull`, when set, hands lines left elsewhere (the listener's inboxes)
  // to the queue; the thread calls it, outside the lock, before each batch
  // and before it sleeps, and so does Flush. Null detaches it: once this
  // returns, `pull` is not running and is not called again.
  void SetSource(std::function<void()> pull) EXCLUDES(source_mu_);
  // `release`, when set, is called on the thread, outside the lock, once it
  // has had nothing to write for `release_after` since it last wrote, after
  // it has given back its own buffers: a burst's buffers need not stay for
  // the life of an idle process. Null detaches it, as SetSource.
  void SetRelease(std::function<void()> release) EXCLUDES(source_mu_);

  // Has `message` (a whole line) written to `err_fd` by the writer's thread,
  // before the next log line. Only the newest waiting warning is kept, since
  // each one supersedes the last. Never waits for the output.
  void Warn(std::string message) EXCLUDES(mu_);

  // Waits until every queued line and warning is written or `deadline`
  // passes; true when nothing is left to write.
  bool Flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const EXCLUDES(mu_);
  // Writes of lines to `out_fd` that failed so far (those lines are lost
  // from the log).
  std::uint64_t write_failures() const { return write_failures_.load(std::memory_order_relaxed); }

 private:
  // True when the thread must be woken.
  bool StartLocked() REQUIRES(mu_);
  bool DoneLocked() const REQUIRES(mu_) { return queue_.empty() && warning_.empty() && !writing_; }
  void Pull() EXCLUDES(source_mu_, mu_);
  void Release() EXCLUDES(source_mu_, mu_);
  void Run() EXCLUDES(mu_);
  // False when a write failed.
  static bool WriteOut(int fd, std::string_view text);

  const int out_fd_;
  const int err_fd_;
  const std::size_t max_queued_bytes_;
  const std::chrono::milliseconds release_after_;

  mutable util::Mutex mu_;
  std::condition_variable_any wake_;     // with mu_: a line or warning is queued, or stopping_
  std::condition_variable_any written_;  // with mu_: the queue ran empty
  std::string queue_ GUARDED_BY(mu_);    // whole lines back to back, oldest first
  bool asleep_ GUARDED_BY(mu_) = false;  // the thread waits on wake_
  bool kicked_ GUARDED_BY(mu_) = false;  // Wake was called: the source may hold lines
  std::atomic<bool> idle_{true};         // not started, or about to sleep or asleep
  std::atomic<std::uint64_t> write_failures_{0};
  bool writing_ GUARDED_BY(mu_) = false;  // lines are out of the queue, not yet written
  bool stopping_ GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t reported_dropped_ = 0;  // writer thread only
  std::string warning_ GUARDED_BY(mu_);  // the newest warning not yet written
  std::string batch_;                    // writer thread only: what it writes now
  bool holding_ = false;                 // writer thread only: wrote since the last release
  util::Mutex source_mu_;                // held while the source is called
  std::function<void()> source_ GUARDED_BY(source_mu_);
  std::function<void()> release_ GUARDED_BY(source_mu_);

  std::thread thread_ GUARDED_BY(mu_);  // started by the first line or warning
};

}  // namespace agent
