#include "dispatcher/dispatcher.h"

#include <thread>

namespace dispatcher {

Dispatcher::Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, util::Logger& logger)
    : repo_(std::move(config.repo)),
      selfURL_(std::move(config.selfURL)),
      relayURL_(std::move(config.relayURL)),
      commenter_(commenter),
      client_(net::HttpClientOptions{.timeout = kSlotCallTimeout}),
      stateFile_(std::move(config.stateFile)),
      logger_(logger),
      access_(repo_, std::move(config.access), config.permissions),
      handled_(config.duplicateWindow, kRecentCommentsCapacity),
      posted_(kOwnCommentWindow, kRecentCommentsCapacity),
      random_(std::random_device()()),
      backoff_(config.slotBackoff) {
  for (SlotConfig& slot : config.slots) {
    const std::string name = slot.Name;
    slots_[name] = slotState{.Config = std::move(slot)};
  }
  for (auto& [name, slot] : slots_) slot_order_.push_back(&slot);
  if (backoff_.enabled()) {
    prober_ = std::jthread([this](std::stop_token stop) { probeBackedOffSlots(stop); });
  }
}

Dispatcher::~Dispatcher() {
  // The prober starts drains; it stops first so that none starts after the
  // wait below.
  if (prober_.joinable()) {
    prober_.request_stop();
    prober_.join();
  }
  WaitForBackgroundTasks();
}

std::vector<slotState*> Dispatcher::walkSlots() {
  std::vector<slotState*> order;
  order.reserve(slot_order_.size());
  if (slot_order_.empty()) return order;
  const std::size_t start = random_() % slot_order_.size();
  for (std::size_t i = 0; i < slot_order_.size(); ++i) {
    order.push_back(slot_order_[(start + i) % slot_order_.size()]);
  }
  return order;
}

void Dispatcher::startDrain() {
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    ++running_tasks_;
  }
  std::thread([this] {
    tryDrainQueue();
    std::lock_guard<std::mutex> lock(tasks_mu_);
    --running_tasks_;
    // Notify under the lock: the waiter may destroy this object as soon as it
    // sees the count reach zero.
    tasks_done_.notify_all();
  }).detach();
}

void Dispatcher::WaitForBackgroundTasks() {
  std::unique_lock<std::mutex> lock(tasks_mu_);
  tasks_done_.wait(lock, [this] { return running_tasks_ == 0; });
}

std::vector<slotState> Dispatcher::SnapshotSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<slotState> copy;
  for (const auto& [name, slot] : slots_) copy.push_back(slot);
  return copy;
}

std::vector<queuedWork> Dispatcher::SnapshotQueue() {
  std::lock_guard<std::mutex> lock(mu_);
  return {queue_.begin(), queue_.end()};
}

void Dispatcher::comment(const std::string& repo, int64_t issue, const std::string& body,
                         const char* failure_format) {
  // Remembered before it is posted: the relay may bring it back before the
  // post returns.
  posted_.Add(PostedKey(repo, issue, body));
  if (util::Error failed = commenter_.PostComment(repo, issue, body)) {
    logf(failure_format, failed.message());
  }
}

}  // namespace dispatcher
