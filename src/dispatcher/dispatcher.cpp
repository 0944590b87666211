#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace dispatcher {
namespace {

// The configurations sorted by name; of two with one name, the later counts.
std::vector<SlotConfig> ByName(std::vector<SlotConfig> slots) {
  std::map<std::string, SlotConfig> named;
  for (SlotConfig& slot : slots) {
    const std::string name = slot.Name;
    named[name] = std::move(slot);
  }
  std::vector<SlotConfig> sorted;
  for (auto& [name, slot] : named) sorted.push_back(std::move(slot));
  return sorted;
}

}  // namespace

Dispatcher::Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, util::Logger& logger)
    : repo_(std::move(config.repo)),
      selfURL_(std::move(config.selfURL)),
      ownUser_(std::move(config.ownUser)),
      catchUp_(config.catchUp),
      commenter_(commenter),
      client_(net::HttpClientOptions{.timeout = kSlotCallTimeout}),
      stateFile_(std::move(config.stateFile)),
      logger_(logger),
      startThread_(std::move(config.startThread)),
      followUpRetry_(config.followUpRetry),
      leases_(config.leases),
      now_(std::move(config.now)),
      configs_(ByName(std::move(config.slots))),
      metrics_(configs_.size()),
      permissions_(config.permissions, metrics_),
      metricsAllow_(std::move(config.metricsAllow)),
      access_(repo_, std::move(config.access), permissions_.get()),
      handled_(config.duplicateWindow, kRecentCommentsCapacity),
      posted_(kOwnCommentWindow, kRecentCommentsCapacity),
      ledger_(configs_.size()),
      random_(std::random_device()()),
      backoff_(config.slotBackoff),
      silent_(configs_.size(), 0) {
  if (backoff_.enabled()) {
    prober_ = std::jthread([this](std::stop_token stop) { probeBackedOffSlots(stop); });
  }
  courier_ = std::jthread([this](std::stop_token stop) { retryFollowUps(stop); });
}

Dispatcher::~Dispatcher() {
  // The prober, the courier and the lease checks start drains; they stop
  // first so that none starts after the wait below.
  for (std::jthread& watcher : watchers_) watcher.request_stop();
  watchers_.clear();  // joins
  courier_.request_stop();
  courier_.join();
  if (prober_.joinable()) {
    prober_.request_stop();
    prober_.join();
  }
  WaitForBackgroundTasks();
}

std::vector<std::size_t> Dispatcher::walkSlots() {
  std::vector<std::size_t> order;
  order.reserve(configs_.size());
  if (configs_.empty()) return order;
  const std::size_t start = random_() % configs_.size();
  for (std::size_t i = 0; i < configs_.size(); ++i) {
    order.push_back((start + i) % configs_.size());
  }
  return order;
}

std::optional<std::size_t> Dispatcher::slotIndex(std::string_view name) const {
  const auto found = std::lower_bound(
      configs_.begin(), configs_.end(), name,
      [](const SlotConfig& slot, std::string_view wanted) { return slot.Name < wanted; });
  if (found == configs_.end() || found->Name != name) return std::nullopt;
  return static_cast<std::size_t>(found - configs_.begin());
}

slotState Dispatcher::listed(std::size_t index) const {
  slotState copy;
  static_cast<slotRecord&>(copy) = ledger_.record(index);
  copy.Config = configs_[index];
  copy.followUps = ledger_.followUpCopy(index);
  return copy;
}

void Dispatcher::startDrain() {
  std::list<DrainThread> finished;
  std::string failure;
  {
    util::MutexLock lock(tasks_mu_);
    // Drains that have ended are joined here, so that their threads never
    // pile up between two waits.
    for (auto it = drains_.begin(); it != drains_.end();) {
      const auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), drains_, it);
      it = next;
    }
    const auto drain = drains_.emplace(drains_.end());
    try {
      // Started under tasks_mu_, so the thread is stored before it can say
      // it is done.
      drain->thread = startThread_([this, drain] {
        tryDrainQueue();
        util::MutexLock done(tasks_mu_);
        drain->done = true;
        drain_done_.notify_all();
      });
    } catch (const std::system_error& failed) {
      drains_.erase(drain);
      drain_done_.notify_all();  // a waiter may have seen it listed
      failure = failed.what();
    }
  }
  for (DrainThread& drain : finished) drain.thread.join();
  if (failure.empty()) return;
  // The slot that became free must still get the queued work; the drain's
  // calls are bounded, so the caller is held up for a while only.
  logf("dispatcher: queue drain: no thread (%v); draining on this one", failure);
  tryDrainQueue();
}

void Dispatcher::WaitForBackgroundTasks() {
  std::list<DrainThread> finished;
  {
    util::MutexLock lock(tasks_mu_);
    for (;;) {
      bool running = false;
      for (const DrainThread& drain : drains_) running = running || !drain.done;
      if (!running) break;
      drain_done_.wait(tasks_mu_);
    }
    finished.splice(finished.end(), drains_);
  }
  for (DrainThread& drain : finished) drain.thread.join();
}

std::vector<slotState> Dispatcher::SnapshotSlots() {
  util::MutexLock lock(mu_);
  std::vector<slotState> copy;
  for (std::size_t i = 0; i < configs_.size(); ++i) copy.push_back(listed(i));
  return copy;
}

std::vector<queuedWork> Dispatcher::SnapshotQueue() {
  util::MutexLock lock(mu_);
  return ledger_.queueCopy();
}

void Dispatcher::waitForSlotIdle(std::size_t slot) {
  while (ledger_.record(slot).reserved) settled_.wait(mu_);
}

void Dispatcher::comment(const std::string& repo, int64_t issue, const std::string& body,
                         const char* failure_format) {
  // Remembered before it is posted: the relay may bring it back before the
  // post returns. Saved too, so that a delivery arriving after a restart
  // is still known as ours.
  posted_.Add(PostedKey(repo, issue, body));
  save();
  const util::Error failed = commenter_.PostComment(repo, issue, body);
  metrics_.CountForgejoCall(ForgejoCall::kComment, failed.ok());
  if (failed) logf(failure_format, failed.message());
}

}  // namespace dispatcher
