// The slot's inbox: the HTTP handlers of a wakeup listener. Every
// notification is kept for /pending and, unless the event filter holds it
// back, written as a WAKEUP line for the agent's monitor to see.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/notification_kind.h"
#include "agent/wakeup_log_writer.h"
#include "net/http_server.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace agent {

// Notification bodies above this size are refused with 413.
inline constexpr std::size_t kMaxNotificationBytes = 1 << 20;
// The bodies /pending holds at most; older ones are dropped from it (they
// are still in the WAKEUP log).
inline constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

// Bodies are stored in blocks of this size (or one body's size if larger).
inline constexpr std::size_t kPendingBlockBytes = 1 << 20;

// Notification bodies in arrival order, each stored as its length and its
// bytes back to back in large blocks. Adding never moves what is stored (no
// pause while a burst grows the list), and a list that has been taken goes
// back to the system block by block.
class PendingList {
 public:
  // Adds `body`, first dropping the oldest bodies while the list would
  // otherwise hold more than `max_bytes` of them; returns how many went.
  std::size_t Add(std::string_view body, std::size_t max_bytes = SIZE_MAX);
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }

  // Calls `visit` with each body in arrival order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const Block& block = blocks_[i];
      std::size_t pos = i == 0 ? head_ : 0;
      while (pos < block.used) {
        std::size_t length;
        std::memcpy(&length, block.data.get() + pos, sizeof length);
        pos += sizeof length;
        visit(std::string_view(block.data.get() + pos, length));
        pos += length;
      }
    }
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };

  void DropOldest();

  std::vector<Block> blocks_;
  Block spare_;  // an emptied block kept for reuse while the list is full
  std::size_t head_ = 0;  // where the first block's oldest live body starts
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;  // of the bodies alone
};

// How many inboxes a listener has: each thread that adds notifications uses
// one, so that threads on other cores do not take the same lock.
inline constexpr std::size_t kInboxCount = 16;

class WakeupListener {
 public:
  // `slot_name` may be empty; WAKEUP lines go to `log`, which must outlive
  // the listener.
  WakeupListener(std::string slot_name, std::set<std::string> filter,
                 WakeupLogWriter& log);
  // Hands what waits in the inboxes to the log before it goes.
  ~WakeupListener();
  WakeupListener(const WakeupListener&) = delete;
  WakeupListener& operator=(const WakeupListener&) = delete;
  // Where the count of bodies dropped from /pending goes, a line at a time;
  // standard error unless set.
  void SetWarn(std::function<void(const std::string&)> warn) { warn_ = std::move(warn); }

  // Routes /wakeup, /pending and /healthz of `server` to this listener.
  void AddRoutes(net::HttpServer& server);

  // Called with each body POSTed to /wakeup once it is kept, outside the
  // lock, on the request's thread.
  void SetObserver(std::function<void(std::string_view)> observer) {
    observer_ = std::move(observer);
  }
  // Keeps `body` for /pending and writes its WAKEUP line, as a POST to
  // /wakeup does, for messages the listener makes itself.
  void Add(std::string_view body) EXCLUDES(log_.mutex());

  net::ServerResponse HandleWakeup(const net::ServerRequest& request) EXCLUDES(log_.mutex());
  net::ServerResponse HandlePending(const net::ServerRequest& request) EXCLUDES(log_.mutex());
  net::ServerResponse HandleHealthz(const net::ServerRequest& request);

  // Hands everything added so far to /pending and the log, and says now how
  // many bodies were dropped from /pending since last said.
  void FlushDropReport() EXCLUDES(log_.mutex());

  // Gives back what a burst grew: the inboxes' and collections' buffers, and
  // the free pages of the process's heap. What they hold stays. The log's
  // writer calls it once it has been quiet for a while.
  void ReleaseBuffers() EXCLUDES(log_.mutex());

  // For /metrics: what /pending holds now, everything added so far
  // included, and how many bodies were dropped from it.
  struct PendingStats {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
  };
  PendingStats Pending() EXCLUDES(log_.mutex());
  // Notifications added so far, of kind `kind` (see NotificationKind).
  std::uint64_t received(std::size_t kind) const { return received_.value(kind); }

 private:
  // A thread's staging area: records of a sequence number, the body's
  // length, whether it is printed, and the body, in the order added.
  struct alignas(64) Inbox {
    util::Mutex mu;
    std::string staged GUARDED_BY(mu);
  };

  bool ShouldPrint(std::string_view body) const;
  Inbox& ThisThreadsInbox();
  // Swaps every inbox's records into taken_; true when there were any.
  bool TakeStagedLocked() REQUIRES(log_.mutex()) NO_THREAD_SAFETY_ANALYSIS;
  // Moves every staged notification, in the order of the sequence numbers,
  // into /pending and the log's queue; true when the writer must be woken.
  bool CollectLocked() REQUIRES(log_.mutex());
  // CollectLocked under the lock, then the wake-up and the drop report.
  void Collect(bool force_report) EXCLUDES(log_.mutex());
  // The report of bodies dropped since it was last made, or empty: at most
  // once a second (`force`: now, if any were; at exit).
  std::string DropReportLocked(bool force) REQUIRES(log_.mutex());
  void SendDropReport(const std::string& message);

  const std::string slot_name_;
  const std::set<std::string> filter_;
  WakeupLogWriter& log_;

  std::function<void(const std::string&)> warn_;
  std::function<void(std::string_view)> observer_;
  NotificationCounts received_;

  // A notification is staged in its thread's inbox under that inbox's lock
  // with the next sequence number. A collection holds every inbox lock at
  // once, so it takes all numbers up to some point, and moves them to the
  // pending list and the log in that order: both show arrival order. The
  // pending list shares the log's lock, which only collections take.
  std::atomic<std::uint64_t> next_sequence_{0};
  std::array<Inbox, kInboxCount> inboxes_;
  std::array<std::string, kInboxCount> taken_ GUARDED_BY(log_.mutex());  // emptied, reused
  PendingList pending_ GUARDED_BY(log_.mutex());
  std::uint64_t dropped_ GUARDED_BY(log_.mutex()) = 0;
  std::uint64_t reported_dropped_ GUARDED_BY(log_.mutex()) = 0;
  std::chrono::steady_clock::time_point last_report_ GUARDED_BY(log_.mutex()){};
};

// The /pending reply body: the bodies as a JSON array and a line feed. A
// body that is not valid JSON is returned as a JSON string holding its text.
std::string pendingReplyBody(const PendingList& bodies);

}  // namespace agent
