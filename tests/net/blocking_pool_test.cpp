/*
 * Exercises a pool that runs submitted jobs on its own threads: jobs overlap, idle threads leave,
 * and stopping waits for work under way. Jobs report back through promises, atomics or a Gate, and
 * the test thread checks what they left there.
 */
#include "net/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace net {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests ends after this long at the latest.
constexpr auto kWait = 10s;

// A one-shot signal a job can wait on, bounded by kWait.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open() that came before the wait; false means the time ran out with
    // the gate still closed.
    return cv_.wait_for(lock, kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BlockingPoolTest, ASlowJobDoesNotHoldUpTheNext) {
  BlockingPool pool;
  Gate second_ran;
  std::promise<bool> first_saw_second;
  // This job sees the gate open only if the second runs beside it; on a single thread it would
  // wait 10 s and report false.
  pool.Submit([&] { first_saw_second.set_value(second_ran.Wait()); });
  pool.Submit([&] { second_ran.Open(); });
  std::future<bool> result = first_saw_second.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(BlockingPoolTest, ThreadsRunTheStartHookFirst) {
  thread_local int marked = 0;
  BlockingPool pool([] { marked = 7; });
  std::promise<int> seen;
  // Each thread has its own copy of marked, so the job reads the one its worker's start hook set.
  pool.Submit([&] { seen.set_value(marked); });
  std::future<int> result = seen.get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
  EXPECT_EQ(marked, 0);  // not on the submitting thread
}

TEST(BlockingPoolTest, StopWaitsForRunningJobsAndRefusesNewOnes) {
  BlockingPool pool;
  Gate started, release;
  std::atomic<bool> finished{false};
  pool.Submit([&] {
    started.Open();
    release.Wait();
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  // Stop() blocks this thread until the job ends, so another thread has to open the gate.
  std::thread releaser([&] { release.Open(); });
  pool.Stop();
  EXPECT_TRUE(finished.load());
  releaser.join();

  std::atomic<bool> ran_after_stop{false};
  pool.Submit([&] { ran_after_stop = true; });
  pool.Stop();
  EXPECT_FALSE(ran_after_stop.load());
}

TEST(BlockingPoolTest, ThreadsThatExitedForIdlenessAreReplaced) {
  // Threads idle for no time at all exit at once; jobs keep running.
  BlockingPool pool(nullptr, 0ms);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.Submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready) << i;
  }
}

TEST(BlockingPoolTest, AThrowingJobDoesNotEndThePool) {
  BlockingPool pool;
  // An exception leaving a thread's function would end the process through std::terminate, so the
  // pool has to catch it.
  pool.Submit([] { throw std::runtime_error("boom"); });
  std::promise<void> done;
  pool.Submit([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace net
