// Handing queued requests to slots that became free: the oldest entry, one
// per run.
#include "dispatcher/dispatcher.h"

namespace dispatcher {

void Dispatcher::tryDrainQueue() {
  slotState* slot = nullptr;
  queuedWork work;
  std::list<queuedWork>::iterator taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return;
    for (slotState* candidate : walkSlots()) {
      if (candidate->Status == kStatusFree && !candidate->reserved &&
          !backoff_.Skipping(candidate->Config.Name)) {
        slot = candidate;
        break;
      }
    }
    if (slot == nullptr) return;
    work = queue_.front();
    taken = draining_.insert(draining_.end(), std::move(queue_.front()));
    queue_.pop_front();
    // The slot still reads "free" while we talk to it without the lock;
    // the reservation keeps every other assignment and drain off it.
    slot->reserved = true;
  }

  const std::string message = dispatchMessage(work.Evt, work.Intent);
  const char* failure_format = nullptr;
  util::Error failed = verifySlotIdentity(*slot);
  if (failed) {
    failure_format = "dispatcher: queue drain: slot %s identity check failed: %v";
  } else if ((failed = postToSlot(*slot, message))) {
    failure_format = "dispatcher: queue drain: slot %s unreachable: %v";
  }
  if (failed) {
    logf(failure_format, slot->Config.Name, failed.message());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Back in front of anything queued meanwhile: it is still the oldest.
      queue_.push_front(std::move(*taken));
      draining_.erase(taken);
      slot->reserved = false;
      slotCallFailed(*slot);
    }
    drain_settled_.notify_all();
    // Saves made meanwhile wrote the entry at the head of the queue, but with
    // two drains failing, the older one first, the head's order is not the
    // one they wrote.
    save();
    return;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    slotCallSucceeded(*slot, "call succeeded");
    slot->Status = kStatusBusy;
    slot->AssignedIssue = work.Evt.Issue;
    slot->AssignedRepo = work.Evt.Repo;
    slot->AssignedAt = util::Timestamp::Now();
    slot->reserved = false;
    draining_.erase(taken);
  }
  drain_settled_.notify_all();
  save();
  logf("dispatcher: queue drain: assigned issue=%d repo=%s to slot=%s", work.Evt.Issue,
       work.Evt.Repo, slot->Config.Name);
  comment(work.Evt.Repo, work.Evt.Issue,
          util::Format("Picked up by **%s** \u2014 I'll get started on: %s", slot->Config.Name,
                       work.Intent),
          "dispatcher: post queue-drain ack failed: %v");
}

bool Dispatcher::waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                int64_t issue, const char* what) {
  const auto drained = [&] {
    for (const queuedWork& work : draining_) {
      if (work.Evt.Repo == repo && work.Evt.Issue == issue) return false;
    }
    return true;
  };
  if (drained()) return false;
  // Out of the queue but on no slot yet: acting now would miss the issue,
  // or give it a second slot. The drain's calls are bounded, so this is too.
  logf("dispatcher: %s for issue=%d repo=%s waits for its queue drain", what, issue, repo);
  drain_settled_.wait(lock, drained);
  return true;
}

}  // namespace dispatcher
