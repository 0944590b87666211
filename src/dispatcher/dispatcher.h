// The dispatcher: hands issue work from Forgejo comments to a fixed set of
// agent slots, one issue per slot, and queues what no slot can take.
//
// One lock, `mu_`, guards every slot's mutable fields and the queue.
// Assignment and stopping hold it across their calls to slots, so they never
// race each other for a slot; the queue drain, loading and the save release
// it around slow work. Comments and file writes are never made under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatcher/access_control.h"
#include "dispatcher/forgejo_commenter.h"
#include "dispatcher/recent_comments.h"
#include "dispatcher/records.h"
#include "dispatcher/slot_backoff.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "util/error.h"
#include "util/format.h"
#include "util/logger.h"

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
  std::string relayURL;
  std::string stateFile;  // empty: nothing is loaded or saved
  std::vector<SlotConfig> slots;
  // Who may direct the agents; nobody is checked when no rule is given.
  // `permissions` answers --allow-writers and must outlive the dispatcher.
  AccessRules access{};
  PermissionLookup* permissions = nullptr;
  std::chrono::milliseconds duplicateWindow = kDuplicateWindow;
  // How long a slot whose identity check or post failed is skipped by
  // assignments and drains; 0 or less: never skipped.
  std::chrono::nanoseconds slotBackoff{0};
};

class Dispatcher {
 public:
  Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, util::Logger& logger);
  // Waits for background drains to finish.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const std::string& repo() const { return repo_; }
  const std::string& selfURL() const { return selfURL_; }
  const std::string& relayURL() const { return relayURL_; }

  // The slot channel: neither takes the lock or changes a record.
  util::Error verifySlotIdentity(const slotState& slot);
  util::Error postToSlot(const slotState& slot, std::string_view message);

  // The state file. Neither may be called with the lock held.
  void save();
  util::Error load();

  // Hands a /claude request to the slot on its issue, a free slot, or the
  // queue; saves, logs and acknowledges on the issue.
  void dispatchIssue(const wakeupEvent& evt, const std::string& intent);

  // Hands the oldest queued request to a free slot, if any.
  void tryDrainQueue();
  // Runs tryDrainQueue on a background task and returns at once.
  void startDrain();

  // Tells the slot busy on repo#issue to stop and frees it.
  void stopSlotForIssue(const std::string& repo, int64_t issue);
  void handlePullRequestClosed(const wakeupEvent& evt);

  // Frees the slot of that name whatever it was doing, saves and logs;
  // false when no slot has that name. The caller starts the drain.
  bool releaseSlot(const std::string& name);

  // Copies of the slot table (sorted by name) and the queue, for listings.
  std::vector<slotState> SnapshotSlots();
  std::vector<queuedWork> SnapshotQueue();

  // The HTTP interface. /wakeup takes relay events; the operator endpoints
  // answer callers on this machine only.
  net::ServerResponse HandleWakeup(const net::ServerRequest& request);
  // HandleWakeup's answer when the event touches no slot (a bad request,
  // an event without action), std::nullopt when it does. Never blocks, so
  // the bulk of the relay's traffic is answered on the server's I/O threads.
  std::optional<net::ServerResponse> ScreenWakeup(const net::ServerRequest& request);
  void handleIssueComment(const wakeupEvent& evt);
  net::ServerResponse HandleSlotFree(const net::ServerRequest& request);
  net::ServerResponse HandleSlots(const net::ServerRequest& request);
  net::ServerResponse HandleQueue(const net::ServerRequest& request);
  net::ServerResponse HandleBroadcast(const net::ServerRequest& request);
  // Every path the dispatcher serves, with its handler.
  std::vector<Route> Router();

  // Blocks until no background task is running (for orderly shutdown and
  // tests).
  void WaitForBackgroundTasks();

 private:
  // The slots in the order of one walk: a random start, then the others in
  // turn. Call with mu_ held.
  std::vector<slotState*> walkSlots();
  std::string dispatchMessage(const wakeupEvent& evt, const std::string& intent) const;
  void routeEvent(const wakeupEvent& evt);
  // Whether a /claude comment may be acted on: not one of our own, from an
  // allowed user, not handled before. Logs why not.
  bool admitComment(const wakeupEvent& evt);
  // Waits, releasing `lock` (on mu_) meanwhile, until no drain is offering
  // repo#issue to a slot, so that a follow-up or stop finds the issue where
  // the drain left it. `what` names the waiter in the log. Returns whether
  // it had to wait.
  bool waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                      int64_t issue, const char* what);
  // The back-off bookkeeping of a slot call made for an assignment or a
  // drain; call with mu_ held. No-ops while the back-off is off.
  void slotCallFailed(const slotState& slot);
  void slotCallSucceeded(const slotState& slot, const char* how);
  // Probes the /healthz of each slot whose back-off ends, until stopped.
  void probeBackedOffSlots(std::stop_token stop);
  void comment(const std::string& repo, int64_t issue, const std::string& body,
               const char* failure_format);

  template <typename... Args>
  void logf(std::string_view format, const Args&... args) {
    logger_.Log(util::Format(format, args...));
  }

  const std::string repo_;
  const std::string selfURL_;
  const std::string relayURL_;
  ForgejoCommenter& commenter_;
  net::HttpClient client_;
  const std::string stateFile_;
  util::Logger& logger_;

  // Who may direct the agents, the /claude comments already handled and the
  // comments this dispatcher posted; each guards itself.
  AccessControl access_;
  RecentTexts handled_;
  RecentTexts posted_;

  std::mutex mu_;
  // Blocking handlers running now; see Router.
  std::atomic<int> waitingHandlers_{0};
  std::map<std::string, slotState> slots_;  // guarded by mu_ but for Config
  std::vector<slotState*> slot_order_;       // fixed after construction
  std::deque<queuedWork> queue_;             // guarded by mu_
  std::minstd_rand random_;                  // guarded by mu_

  // Held for the whole of a save, before mu_, so saves never overlap and the
  // file always ends with the newest state.
  std::mutex save_mu_;
  // Entries that drains have taken from the queue and are offering to a
  // slot, oldest first; guarded by mu_. Saves write them at the head of the
  // file's queue, so that a crash meanwhile loses none of them.
  std::list<queuedWork> draining_;
  // Notified whenever a drain's entry leaves draining_ (placed or put back).
  std::condition_variable drain_settled_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int running_tasks_ = 0;

  SlotBackoff backoff_;                          // guarded by mu_
  std::condition_variable_any backoff_changed_;  // with mu_
  // Runs probeBackedOffSlots while the back-off is on. Last, so that it
  // starts after and stops before everything it uses.
  std::jthread prober_;
};

}  // namespace dispatcher
