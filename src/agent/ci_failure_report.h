// `agent wakeup --ci-details`: when an action_run event says that the
// slot's branch failed, look up what failed (the run, its failing tasks and
// the end of their logs) and hand it on as one more message, a
// "ci_failure" line. Lookups run on a thread of their own, one at a time,
// so the relay's request is answered at once; each run is told once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ci/failed_run.h"
#include "forgejo/client.h"
#include "net/http_client.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace agent {

// Failing tasks told about in one message, and log lines kept of each.
inline constexpr std::size_t kCiFailureMaxTasks = 5;
inline constexpr std::size_t kCiFailureTailLines = 80;
// Bytes the kept lines of one task may take as written in the message, so
// that a task's whole entry stays within 16 KiB however long its lines
// are; a longer line keeps its start and end around a mark.
inline constexpr std::size_t kCiFailureTailBytes = 15 << 10;
// Bound on each call to Forgejo and each program run during a lookup:
// lookups run one at a time, so a server or a kubectl that never answers
// would otherwise silence every later one.
inline constexpr std::chrono::minutes kCiLookupCallTimeout{2};

// True for an action_run status that is not good news: anything but
// "success" and "recover" (and the empty status, which says nothing).
bool isCiFailureWord(std::string_view status);

// What one lookup found, as far as it got.
struct ciFailure {
  std::string branch;
  bool run_found = false;
  ci::workflowRun run{};
  std::vector<ci::failedTaskLog> failed{};
  std::string error{};  // "" when everything was found
};

// The message: compact JSON with the members sorted, "event":"ci_failure".
// Unknown parts (the run before it was found, a run id that older servers
// do not give) are left out.
std::string ciFailureBody(const ciFailure& failure);

struct CiDetailsConfig {
  std::string host;
  std::string repo;
  std::string token;
  ci::podLogLocation pod{};
  std::string branch{};    // the branch to watch; "" reads it from `worktree`'s HEAD at each event
  std::string worktree{};  // the work tree whose checked-out branch is watched
  std::chrono::milliseconds call_timeout = kCiLookupCallTimeout;
};

// Safe to call from any thread.
class CiFailureReporter {
 public:
  // `deliver` receives each message body, on the reporter's thread, with
  // the reporter's lock held (so it must not call back into the reporter).
  CiFailureReporter(CiDetailsConfig config, std::function<void(std::string)> deliver);
  // Stops and waits for a lookup in progress: use Stop with a deadline
  // first, and end the process instead when it fails.
  ~CiFailureReporter();
  CiFailureReporter(const CiFailureReporter&) = delete;
  CiFailureReporter& operator=(const CiFailureReporter&) = delete;

  // Looks at one notification body; a failed action_run of the watched
  // branch queues a lookup for that branch (one waiting lookup per branch
  // is enough). Never waits for a lookup.
  void Notice(std::string_view body) EXCLUDES(mu_);

  // Drops the waiting lookups and waits for the one in progress, until
  // `deadline`; true when the reporter's thread has ended. When false, the
  // thread delivers nothing more, and the reporter must be left to the end
  // of the process rather than destroyed.
  bool Stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Messages delivered so far: complete ones, and those that carry an
  // "error" (a lookup that failed or found no failed run).
  std::uint64_t reported_ok() const { return reported_ok_.load(std::memory_order_relaxed); }
  std::uint64_t reported_error() const { return reported_error_.load(std::memory_order_relaxed); }

 private:
  void Run() EXCLUDES(mu_);
  // One lookup; nothing when there is nothing to tell (the run was told
  // before).
  std::optional<ciFailure> Lookup(const std::string& branch);

  const CiDetailsConfig config_;
  const std::function<void(std::string)> deliver_;
  net::HttpClient http_{net::HttpClientOptions{.timeout = config_.call_timeout}};
  const forgejo::forgejoClient client_;
  std::set<int64_t> told_;  // run numbers; the reporter's thread only
  std::atomic<std::uint64_t> reported_ok_{0};
  std::atomic<std::uint64_t> reported_error_{0};

  util::Mutex mu_;
  std::condition_variable_any wake_;   // a lookup is queued, or stopping_
  std::condition_variable_any ended_;  // the thread is about to end
  std::deque<std::string> queue_ GUARDED_BY(mu_);  // branches to look up
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_flag_ GUARDED_BY(mu_) = false;
  bool detached_ GUARDED_BY(mu_) = false;  // Stop gave up waiting for the thread

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace agent
