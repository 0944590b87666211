// Handing queued requests to slots that became free: the oldest entry, one
// per run.
#include "dispatcher/dispatcher.h"

namespace dispatcher {

void Dispatcher::tryDrainQueue() {
  std::optional<std::size_t> index;
  queuedWork work;
  std::list<queuedWork>::iterator taken;
  {
    util::MutexLock lock(mu_);
    if (queue_.empty()) return;
    for (const std::size_t i : walkSlots()) {
      if (records_[i].Status == kStatusFree && !records_[i].reserved &&
          !backoff_.Skipping(configs_[i].Name)) {
        index = i;
        break;
      }
    }
    if (!index) return;
    work = queue_.front();
    taken = draining_.insert(draining_.end(), std::move(queue_.front()));
    queue_.pop_front();
    // The slot still reads "free" while we talk to it without the lock;
    // the reservation keeps every other assignment and drain off it.
    records_[*index].reserved = true;
  }

  const SlotConfig& slot = configs_[*index];
  const std::string message = dispatchMessage(work.Evt, work.Intent);
  const char* failure_format = nullptr;
  util::Error failed = verifySlotIdentity(slot);
  if (failed) {
    failure_format = "dispatcher: queue drain: slot %s identity check failed: %v";
  } else if ((failed = postToSlot(slot, message))) {
    failure_format = "dispatcher: queue drain: slot %s unreachable: %v";
  }
  if (failed) {
    logf(failure_format, slot.Name, failed.message());
    {
      util::MutexLock lock(mu_);
      // Back in front of anything queued meanwhile: it is still the oldest.
      queue_.push_front(std::move(*taken));
      draining_.erase(taken);
      records_[*index].reserved = false;
      slotCallFailed(*index);
    }
    drain_settled_.notify_all();
    // Saves made meanwhile wrote the entry at the head of the queue, but with
    // two drains failing, the older one first, the head's order is not the
    // one they wrote.
    save();
    return;
  }

  {
    util::MutexLock lock(mu_);
    slotCallSucceeded(*index, "call succeeded");
    slotRecord& record = records_[*index];
    record.Status = kStatusBusy;
    record.AssignedIssue = work.Evt.Issue;
    record.AssignedRepo = work.Evt.Repo;
    record.AssignedAt = util::Timestamp::Now();
    record.reserved = false;
    draining_.erase(taken);
  }
  drain_settled_.notify_all();
  save();
  logf("dispatcher: queue drain: assigned issue=%d repo=%s to slot=%s", work.Evt.Issue,
       work.Evt.Repo, slot.Name);
  comment(work.Evt.Repo, work.Evt.Issue,
          util::Format("Picked up by **%s** \u2014 I'll get started on: %s", slot.Name,
                       work.Intent),
          "dispatcher: post queue-drain ack failed: %v");
}

bool Dispatcher::waitForDrainOf(const std::string& repo, int64_t issue, const char* what) {
  const auto drained = [&]() REQUIRES(mu_) {
    for (const queuedWork& work : draining_) {
      if (work.Evt.Repo == repo && work.Evt.Issue == issue) return false;
    }
    return true;
  };
  if (drained()) return false;
  // Out of the queue but on no slot yet: acting now would miss the issue,
  // or give it a second slot. The drain's calls are bounded, so this is too.
  logf("dispatcher: %s for issue=%d repo=%s waits for its queue drain", what, issue, repo);
  while (!drained()) drain_settled_.wait(mu_);
  return true;
}

}  // namespace dispatcher
