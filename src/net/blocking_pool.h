// Threads for work that may block: a job gets an idle thread if there is
// one and a new thread otherwise, so a slow job never waits behind another;
// threads idle for a while exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace net {

// Safe to call from any thread. Jobs must not throw; what they throw is
// dropped.
class BlockingPool {
 public:
  // `on_thread_start` (when set) runs first on every thread the pool starts.
  explicit BlockingPool(std::function<void()> on_thread_start = nullptr,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  // Stops the pool.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` and makes sure a thread will run it. Does nothing once the
  // pool is stopped. Throws only when queueing itself runs out of memory; a
  // thread that cannot be started leaves the job to the next free thread.
  void Submit(std::function<void()> job) EXCLUDES(mu_);

  // Drops queued jobs and waits for running ones to return. Must not be
  // called from a pool thread.
  void Stop() EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // Joins threads that exited for idleness.
  void ReapLocked() REQUIRES(mu_);

  const std::function<void()> on_thread_start_;
  const std::chrono::milliseconds idle_exit_;

  util::Mutex mu_;
  // Wakes idle threads for a new job or the stop.
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ GUARDED_BY(mu_);  // exited, not yet joined
  int idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace net
