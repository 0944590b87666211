// Follow-ups: requests for an issue that a slot already works on. Each
// waits in the ledger until its slot has accepted it, so that one posted
// while the slot does not answer is delivered, in order, once it does.
#include "dispatcher/dispatcher.h"
#include "dispatcher/request_bounds.h"

namespace dispatcher {

bool Dispatcher::deliverFollowUps(std::size_t slot, std::optional<uint64_t> own) {
  const SlotConfig& config = configs_[slot];
  for (;;) {
    ledgerEntry entry;
    {
      util::MutexLock lock(mu_);
      // One call to a slot at a time, so that follow-ups arrive in order and
      // never overtake a stop.
      waitForSlotIdle(slot);
      const std::deque<ledgerEntry>& waiting = ledger_.followUps(slot);
      if (waiting.empty()) return true;
      entry = waiting.front();
      ledger_.reserve(slot);
      ledger_.delivering(slot, entry.seq);
    }
    const queuedWork& work = entry.work;
    const util::Error failed = postToSlot(config, dispatchMessage(work.Evt, work.Intent));
    bool freed = false;  // the slot is free and may take queued work
    bool requeued = false;
    {
      util::MutexLock lock(mu_);
      ledger_.unreserve(slot);
      if (!failed) {
        ledger_.followUpDelivered(slot, entry.seq);
      } else if (!ledger_.busyOn(slot, work.Evt.Repo, work.Evt.Issue)) {
        // Released meanwhile: the issue is nobody's now, so the follow-up
        // becomes a request of its own.
        ledger_.followUpToQueue(slot, entry.seq);
        requeued = true;
      } else {
        ledger_.delivering(slot, std::nullopt);
      }
      freed = ledger_.available(slot);
    }
    settled_.notify_all();
    if (!failed) {
      // comment() saves before it posts.
      logf("dispatcher: routed follow-up for issue=%d repo=%s to existing slot=%s", work.Evt.Issue,
           work.Evt.Repo, config.Name);
      comment(work.Evt.Repo, work.Evt.Issue,
              util::Format("**%s** received your follow-up: %s", config.Name, work.Intent) +
                  (work.IntentCut ? kIntentCutNote : ""),
              "dispatcher: post follow-up ack comment failed: %v");
      if (freed) startDrain();
      continue;
    }
    logf("dispatcher: sticky slot %s unreachable: %v", config.Name, failed.message());
    save();
    if (requeued) {
      drainQueue(nullptr);
      continue;
    }
    {
      util::MutexLock lock(mu_);
      followUpsWaiting_.notify_all();
    }
    if (own) {
      bool ownWaits = false;
      {
        util::MutexLock lock(mu_);
        for (const ledgerEntry& waiting : ledger_.followUps(slot)) ownWaits = ownWaits || waiting.seq == *own;
      }
      if (ownWaits) {
        comment(work.Evt.Repo, work.Evt.Issue,
                util::Format("**%s** did not answer; your follow-up will be delivered when it does.",
                             config.Name),
                "dispatcher: post follow-up ack comment failed: %v");
      }
    }
    return false;
  }
}

void Dispatcher::retryFollowUps(std::stop_token stop) {
  const auto once = [] { return [woken = false]() mutable { return std::exchange(woken, true); }; };
  util::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < configs_.size(); ++i) {
      if (!ledger_.followUps(i).empty()) due.push_back(i);
    }
    if (due.empty()) {
      followUpsWaiting_.wait(mu_, stop, once());
      continue;
    }
    // The whole interval, whatever is notified meanwhile: a slot that keeps
    // failing is asked once per interval, not once per failure.
    const auto due_at = std::chrono::steady_clock::now() + followUpRetry_;
    followUpsWaiting_.wait_until(mu_, stop, due_at, [] { return false; });
    if (stop.stop_requested()) break;
    lock.Unlock();
    for (const std::size_t i : due) deliverFollowUps(i, std::nullopt);
    lock.Lock();
  }
}

}  // namespace dispatcher
