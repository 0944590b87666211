// The dispatcher: hands issue work from Forgejo comments to a fixed set of
// agent slots, one issue per slot, and queues what no slot can take.
//
// One lock, `mu_`, guards the ledger (every slot's record, the queue, the
// offers in flight and the follow-ups waiting for a slot); the slots'
// configurations are fixed at construction and read without it. No call to
// a slot, no comment and no file write is made under it: an operation
// reserves the slot under the lock, calls it without, and commits what
// came of it under the lock again. Every change that can free a slot or
// re-admit one ends in a drain that hands queued work out until no free
// slot or no queued request is left. Which lock guards what is spelled out
// below for clang's thread-safety analysis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatcher/access_control.h"
#include "dispatcher/catch_up_record.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/forgejo_commenter.h"
#include "dispatcher/handled_comments.h"
#include "dispatcher/recent_comments.h"
#include "dispatcher/records.h"
#include "dispatcher/slot_backoff.h"
#include "dispatcher/slot_leases.h"
#include "dispatcher/slot_ledger.h"
#include "net/address_allow_list.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "util/error.h"
#include "util/format.h"
#include "util/logger.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace dispatcher {

// Every call to a slot's listener is bounded by this.
inline constexpr std::chrono::seconds kSlotCallTimeout{5};

// /wakeup and /broadcast read at most this much of a body; a longer one is
// cut, which leaves a JSON document unreadable.
inline constexpr std::size_t kMaxEventBytes = 65536;

// One entry of the dispatcher's request router.
struct Route {
  std::string path;
  net::Handler handler;
  net::HandlerKind kind = net::HandlerKind::kMayBlock;
  net::QuickAnswer quick = nullptr;
};

struct DispatcherConfig {
  std::string repo;
  std::string selfURL;   // "http://LAN-IP:PORT", sent to slots as dispatcher_url
  std::string stateFile;  // empty: nothing is loaded or saved
  std::vector<SlotConfig> slots;
  // Who may direct the agents; nobody is checked when no rule is given.
  // `permissions` answers --allow-writers and must outlive the dispatcher.
  AccessRules access{};
  PermissionLookup* permissions = nullptr;
  std::chrono::milliseconds duplicateWindow = kDuplicateWindow;
  // The login the token belongs to, whose comments are the dispatcher's
  // own and never acted on; empty when unknown (own comments are then
  // known by their text alone).
  std::string ownUser{};
  // How long a slot whose identity check or post failed is skipped by
  // assignments and drains; 0 or less: never skipped.
  std::chrono::nanoseconds slotBackoff{0};
  // How often follow-ups waiting for a slot that did not answer are offered
  // to it again.
  std::chrono::milliseconds followUpRetry{std::chrono::seconds(2)};
  // Who besides this machine may read /metrics (--metrics-allow); empty:
  // nobody else.
  net::AddressAllowList metricsAllow{};
  // When busy slots that stop answering lose their issue, and when long
  // work is pointed out; off unless given lengths.
  LeaseSettings leases{};
  // The catch-up's record, under --catch-up: relay deliveries acted on are
  // entered in it, and saves keep it. Must outlive the dispatcher.
  CatchUpRecord* catchUp = nullptr;
  // Starts the thread of a background queue drain; may throw
  // std::system_error as std::thread does (tests make it fail).
  std::function<std::thread(std::function<void()>)> startThread =
      [](std::function<void()> run) { return std::thread(std::move(run)); };
  // The time of assignments and of the slots' leases.
  std::function<util::Timestamp()> now = util::Timestamp::Now;
};

class Dispatcher {
 public:
  // dispatcher.cpp: construction, the background drains, listings.
  Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, util::Logger& logger);
  // Stops the prober and the lease checks and joins every background drain.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs tryDrainQueue on a thread of its own and returns at once; when no
  // thread can be started, runs it on the caller's thread instead.
  void startDrain() EXCLUDES(mu_, tasks_mu_);
  // Blocks until every background drain has ended and joins it (for orderly
  // shutdown and tests).
  void WaitForBackgroundTasks() EXCLUDES(tasks_mu_);
  // Copies of the slot table (sorted by name) and the queue, for listings.
  std::vector<slotState> SnapshotSlots() EXCLUDES(mu_);
  std::vector<queuedWork> SnapshotQueue() EXCLUDES(mu_);

  // lease_checks.cpp: starts one thread per slot that checks the slot's
  // /healthz while it is busy or down, every checkInterval, reclaiming the
  // issues of slots silent for the whole lease and pointing out long work;
  // a no-op unless leases are on. Called once, after load.
  void startLeaseChecks() EXCLUDES(mu_);
  // One check of every slot, one after another, on the caller's thread.
  void checkLeasesForTest() EXCLUDES(mu_);

  // slot_channel.cpp: the two calls to a slot. Neither takes the lock or
  // changes a record.
  // Each is counted in the metrics, the identity check as the slot's "up".
  util::Error verifySlotIdentity(const SlotConfig& slot);
  util::Error postToSlot(const SlotConfig& slot, std::string_view message);

  // state_file.cpp: the state file. Neither may be called with the lock held.
  void save() EXCLUDES(save_mu_, mu_);
  util::Error load() EXCLUDES(mu_);

  // assignment.cpp: hands a /claude request to the slot on its issue, a
  // free slot, or the queue; saves, logs and acknowledges on the issue.
  void dispatchIssue(const wakeupEvent& evt, const std::string& intent) EXCLUDES(mu_);

  // queue_drain.cpp: hands queued requests to free slots, oldest first,
  // until no free slot or no request is left.
  void tryDrainQueue() EXCLUDES(mu_) { drainQueue(nullptr); }

  // follow_ups.cpp: posts the follow-ups waiting for `slot`, in order,
  // until one fails; `own` (an entry's number) is the caller's, whose
  // failure is told on its issue. Returns whether every one went out.
  bool deliverFollowUps(std::size_t slot, std::optional<uint64_t> own) EXCLUDES(mu_);

  // stop.cpp: tells the slot busy on repo#issue to stop and frees it, and
  // removes the issue's queued requests.
  struct StopOutcome {
    bool stopped = false;    // a slot was told to stop and freed
    std::size_t dequeued = 0;  // queued requests removed
  };
  StopOutcome stopSlotForIssue(const std::string& repo, int64_t issue) EXCLUDES(mu_);
  void handlePullRequestClosed(const wakeupEvent& evt) EXCLUDES(mu_);

  // release.cpp: frees the slot of that name, saves and logs. With an
  // issue, only while the slot is busy on that issue of `repo`. The caller
  // starts the drain.
  struct ReleaseOutcome {
    // kTakenBack: the named issue was taken from the slot when it stopped
    // answering.
    enum Kind { kFreed, kUnknownSlot, kAlreadyFree, kOtherIssue, kTakenBack } kind = kFreed;
    int64_t workingOn = 0;  // kOtherIssue: the issue the slot is busy on
    // Whether the slot was freed.
    explicit operator bool() const { return kind == kFreed; }
  };
  ReleaseOutcome releaseSlot(const std::string& name, std::optional<int64_t> issue = std::nullopt,
                             const std::string& repo = "") EXCLUDES(mu_);

  // event_intake.cpp: /wakeup takes relay events.
  net::ServerResponse HandleWakeup(const net::ServerRequest& request) EXCLUDES(mu_);
  // HandleWakeup's answer when the event touches no slot (a bad request,
  // an event without action), std::nullopt when it does. Never blocks, so
  // the bulk of the relay's traffic is answered on the server's I/O threads.
  // The event it decoded is left with the request for the handler.
  std::optional<net::ServerResponse> ScreenWakeup(const net::ServerRequest& request);
  // ScreenWakeup from the decoded event on: the path every event takes,
  // whichever way it arrived (/forgejo too).
  std::optional<net::ServerResponse> ScreenEvent(wakeupEvent event,
                                                 const net::ServerRequest& request);
  // Acts on the event a screening left with the request; answers 200 once
  // it has been handled.
  net::ServerResponse HandleScreened(const net::ServerRequest& request) EXCLUDES(mu_);
  void handleIssueComment(const wakeupEvent& evt) EXCLUDES(mu_);
  // A comment that the catch-up found and the relay never delivered: takes
  // the path of a delivered one (access control, the own-comment and
  // duplicate guards, assignment or stop) and returns whether it was acted
  // on. Blocks like a delivery.
  bool handleRecoveredComment(const wakeupEvent& evt) EXCLUDES(mu_);
  // Whether the comment is the dispatcher's own: posted by it lately, or
  // written by the token's user.
  bool isOwnComment(const wakeupEvent& evt);

  // operator_endpoints.cpp: the endpoints that answer callers on this
  // machine only, and the router.
  net::ServerResponse HandleSlotFree(const net::ServerRequest& request) EXCLUDES(mu_);
  net::ServerResponse HandleSlots(const net::ServerRequest& request) EXCLUDES(mu_);
  net::ServerResponse HandleQueue(const net::ServerRequest& request) EXCLUDES(mu_);
  net::ServerResponse HandleBroadcast(const net::ServerRequest& request) EXCLUDES(mu_);
  // Every path the dispatcher serves, with its handler.
  std::vector<Route> Router();
  // `handler` counted with the /wakeup handlers, which wait for slots and
  // Forgejo: beyond their cap a caller gets 503 `busy`.
  net::Handler CountedWithEvents(net::Handler handler);

  // metrics_endpoint.cpp: /metrics, for this machine and --metrics-allow.
  net::ServerResponse HandleMetrics(const net::ServerRequest& request) EXCLUDES(mu_);
  // What is counted; each count guards itself.
  DispatcherMetrics& metrics() { return metrics_; }

 private:
  // slot_channel.cpp: the calls themselves, uncounted.
  util::Error checkSlotIdentity(const SlotConfig& slot);
  util::Error sendToSlot(const SlotConfig& slot, std::string_view message);

  // dispatcher.cpp
  // The indexes of the slots in the order of one walk: a random start, then
  // the others in turn.
  std::vector<std::size_t> walkSlots() REQUIRES(mu_);
  // The index of the slot of that name.
  std::optional<std::size_t> slotIndex(std::string_view name) const;
  // A copy of slot `index` for listings.
  slotState listed(std::size_t index) const REQUIRES(mu_);
  // Waits, releasing mu_ meanwhile, until no call to `slot` is under way.
  void waitForSlotIdle(std::size_t slot) REQUIRES(mu_);
  void comment(const std::string& repo, int64_t issue, const std::string& body,
               const char* failure_format) EXCLUDES(mu_);

  // assignment.cpp
  std::string dispatchMessage(const wakeupEvent& evt, const std::string& intent) const;

  // event_intake.cpp
  struct screenedEvent;
  void routeEvent(const screenedEvent& screened) EXCLUDES(mu_);
  // Returns whether the comment was acted on.
  bool handleIssueComment(const screenedEvent& screened) EXCLUDES(mu_);
  // Whether a /claude comment may be acted on: not one of our own, from an
  // allowed user, not handled before (nor, when delivered, recovered by the
  // catch-up). Logs why not.
  bool admitComment(const wakeupEvent& evt, bool found, bool recovered);
  // Counts a request turned away busy, and its event if one was decoded.
  void countBusy(const net::ServerRequest& request);

  // queue_drain.cpp
  // The drain. `direct` is the request of the assignment running it, whose
  // outcome is logged and acknowledged as a direct assignment.
  void drainQueue(const queuedWork* direct) EXCLUDES(mu_);
  // Waits, releasing mu_ meanwhile, until no drain is offering repo#issue to
  // a slot, so that a follow-up or stop finds the issue where the drain left
  // it. `what` names the waiter in the log (nullptr: no log). Returns
  // whether it had to wait.
  bool waitForDrainOf(const std::string& repo, int64_t issue, const char* what) REQUIRES(mu_);

  // follow_ups.cpp: offers waiting follow-ups again, until stopped.
  void retryFollowUps(std::stop_token stop) EXCLUDES(mu_);

  // slot_probe.cpp
  // The back-off bookkeeping of a slot call made for an assignment or a
  // drain. No-ops while the back-off is off.
  void slotCallFailed(std::size_t index) REQUIRES(mu_);
  void slotCallSucceeded(std::size_t index, const char* how) REQUIRES(mu_);
  // Probes the /healthz of each slot whose back-off ends, until stopped.
  void probeBackedOffSlots(std::stop_token stop) EXCLUDES(mu_);

  // lease_checks.cpp
  void watchLease(std::stop_token stop, std::size_t slot) EXCLUDES(mu_);
  void checkLease(std::size_t slot) EXCLUDES(mu_);

  template <typename... Args>
  void logf(std::string_view format, const Args&... args) {
    logger_.Log(util::Format(format, args...));
  }

  const std::string repo_;
  const std::string selfURL_;
  const std::string ownUser_;
  CatchUpRecord* const catchUp_;
  ForgejoCommenter& commenter_;
  net::HttpClient client_;
  const std::string stateFile_;
  util::Logger& logger_;
  const std::function<std::thread(std::function<void()>)> startThread_;

  const std::chrono::milliseconds followUpRetry_;
  const SlotLeases leases_;
  const std::function<util::Timestamp()> now_;

  // The slots' configurations, sorted by name and fixed at construction; a
  // slot is known by its index here and in the ledger.
  const std::vector<SlotConfig> configs_;

  // Counted as things happen, read by /metrics; before access_, whose
  // permission lookups it counts.
  DispatcherMetrics metrics_;
  CountedPermissionLookup permissions_;
  const net::AddressAllowList metricsAllow_;

  // Who may direct the agents, the /claude comments already handled and the
  // comments this dispatcher posted; each guards itself.
  AccessControl access_;
  HandledComments handled_;
  RecentTexts posted_;

  // Blocking handlers running now, /wakeup apart from the rest; see Router.
  std::atomic<int> wakeupHandlers_{0};
  std::atomic<int> operatorHandlers_{0};

  // Held for the whole of a save, before mu_, so saves never overlap and the
  // file always ends with the newest state.
  util::Mutex save_mu_ ACQUIRED_BEFORE(mu_);

  util::Mutex mu_;
  // One slot record per entry of configs_, the queue, the offers and the
  // waiting follow-ups. Saves write the offers at the head of the file's
  // queue, so that a crash meanwhile loses none of them.
  SlotLedger ledger_ GUARDED_BY(mu_);
  std::minstd_rand random_ GUARDED_BY(mu_);
  // Notified, with mu_, whenever an offer settles (placed or put back) or a
  // slot's reservation ends.
  std::condition_variable_any settled_;
  std::condition_variable_any followUpsWaiting_;  // with mu_
  SlotBackoff backoff_ GUARDED_BY(mu_);
  std::condition_variable_any backoff_changed_;  // with mu_
  // Per slot: whether its last lease check failed, so that a silence is
  // logged once, not at every check.
  std::vector<char> silent_ GUARDED_BY(mu_);
  std::condition_variable_any leaseWake_;  // with mu_; only stops wake it

  // The background drains. Each marks itself done as its last step; the
  // next startDrain joins the finished ones, WaitForBackgroundTasks all.
  struct DrainThread {
    std::thread thread;
    bool done = false;
  };
  util::Mutex tasks_mu_;
  std::list<DrainThread> drains_ GUARDED_BY(tasks_mu_);
  std::condition_variable_any drain_done_;  // with tasks_mu_

  // Runs probeBackedOffSlots while the back-off is on, and retryFollowUps.
  // Last, so that they start after and stop before everything they use.
  std::jthread prober_;
  std::jthread courier_;
  std::vector<std::jthread> watchers_;  // the lease checks, one per slot
};

}  // namespace dispatcher
