/*
 * Runs queued jobs on threads that are started on demand and leave after idling. Submit queues a
 * job under mu_, then wakes an idle thread or starts one in Work, which takes jobs from the front
 * and lets go of the lock while one runs. A thread cannot join itself, so one that leaves for
 * idleness puts its id in finished_ for a later Submit to join, unless Stop joins it first.
 */
#include "net/blocking_pool.h"

#include <exception>
#include <string>
#include <utility>

#include "util/logger.h"

namespace net {

BlockingPool::BlockingPool(std::function<void()> on_thread_start,
                           std::chrono::milliseconds idle_exit)
    : on_thread_start_(std::move(on_thread_start)), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() { Stop(); }

void BlockingPool::Submit(std::function<void()> job) {
  util::MutexLock lock(mu_);
  if (stop_) return;
  jobs_.push_back(std::move(job));
  ReapLocked();
  // idle_ still counts threads that were notified but have not woken, so it is weighed against the
  // whole queue: with one idle thread and two jobs waiting, another thread is started.
  if (static_cast<std::size_t>(idle_) >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::exception& e) {
    // The job stays queued for the next thread that frees up.
    util::StderrLogger().Log(std::string("http: starting a handler thread: ") + e.what());
    cv_.notify_one();
  }
}

void BlockingPool::Stop() {
  // Declared outside the locked block so that dropped jobs are destroyed and threads joined
  // without the lock, which workers need in order to see stop_ and return.
  std::deque<std::function<void()>> dropped;
  std::list<std::thread> threads;
  {
    util::MutexLock lock(mu_);
    stop_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void BlockingPool::Work() {
  if (on_thread_start_) on_thread_start_();
  util::MutexLock lock(mu_);
  while (true) {
    if (jobs_.empty() && !stop_) {
      ++idle_;
      // Fixed before the wait loop, so a spurious wake-up does not lengthen the idle time.
      const auto until = std::chrono::steady_clock::now() + idle_exit_;
      bool timed_out = false;
      while (jobs_.empty() && !stop_ && !timed_out) {
        timed_out = cv_.wait_until(mu_, until) == std::cv_status::timeout;
      }
      --idle_;
      // A job queued just as the wait timed out is still taken, because the queue is looked at
      // again under the lock.
      if (jobs_.empty() && !stop_) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    if (stop_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own exceptions; nothing else to do here.
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.Lock();
  }
}

void BlockingPool::ReapLocked() {
  for (std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        // Cannot deadlock: the thread listed its id while holding mu_, and by now it has released
        // the lock and takes it no more.
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

}  // namespace net
