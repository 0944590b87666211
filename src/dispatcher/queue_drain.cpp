// Handing queued requests to free slots: the oldest entry first, until no
// free slot that answers or no request is left.
#include <algorithm>

#include "dispatcher/dispatcher.h"
#include "dispatcher/request_bounds.h"

namespace dispatcher {
namespace {

bool sameIssue(const queuedWork& a, const queuedWork& b) {
  return a.Evt.Repo == b.Evt.Repo && a.Evt.Issue == b.Evt.Issue;
}

}  // namespace

void Dispatcher::drainQueue(const queuedWork* direct) {
  // Slots that failed in this run are not offered work again by it; a
  // later change (a release, a probe, the next request) drains again.
  std::vector<std::size_t> failedSlots;
  // Slots that got queued requests for the issue they already work on.
  std::vector<std::size_t> followUpSlots;
  for (;;) {
    std::optional<Offer> offer;
    queuedWork work;
    {
      util::MutexLock lock(mu_);
      while (!ledger_.queueEmpty()) {
        const queuedWork& head = ledger_.head().work;
        // A request for an issue a slot already has is that slot's
        // follow-up: a second slot would start the same work again.
        if (const std::optional<std::size_t> busy = ledger_.slotOf(head.Evt.Repo, head.Evt.Issue)) {
          ledger_.headToFollowUp(*busy);
          if (std::find(followUpSlots.begin(), followUpSlots.end(), *busy) == followUpSlots.end()) {
            followUpSlots.push_back(*busy);
          }
          continue;
        }
        // Its issue is out with another drain, which drains on once that
        // offer has settled.
        if (ledger_.offered(head.Evt.Repo, head.Evt.Issue)) break;
        for (const std::size_t i : walkSlots()) {
          if (ledger_.available(i) && !backoff_.Skipping(configs_[i].Name) &&
              std::find(failedSlots.begin(), failedSlots.end(), i) == failedSlots.end()) {
            offer = ledger_.offerHead(i);
            work = offer->entry->work;
            break;
          }
        }
        break;
      }
    }
    if (!offer) break;

    // The slot still reads "free" while we talk to it without the lock; its
    // reservation keeps every other assignment and drain off it.
    const SlotConfig& slot = configs_[offer->slot];
    const bool isDirect = direct != nullptr && sameIssue(*direct, work);
    const std::string message = dispatchMessage(work.Evt, work.Intent);
    const char* failure_format = nullptr;
    util::Error failed = verifySlotIdentity(slot);
    if (failed) {
      failure_format = isDirect ? "dispatcher: slot %s identity check failed: %v"
                                : "dispatcher: queue drain: slot %s identity check failed: %v";
    } else if ((failed = postToSlot(slot, message))) {
      failure_format = isDirect ? "dispatcher: slot %s unreachable: %v"
                                : "dispatcher: queue drain: slot %s unreachable: %v";
    }
    if (failed) {
      logf(failure_format, slot.Name, failed.message());
      {
        util::MutexLock lock(mu_);
        // Back in its place: it is still older than anything queued since.
        ledger_.withdrawOffer(*offer);
        slotCallFailed(offer->slot);
      }
      settled_.notify_all();
      failedSlots.push_back(offer->slot);
      // Saves made meanwhile wrote the entry with the offers, but with two
      // drains failing, the older one first, the head's order is not the
      // one they wrote.
      save();
      continue;
    }

    const util::Timestamp assigned = now_();
    {
      util::MutexLock lock(mu_);
      slotCallSucceeded(offer->slot, "call succeeded");
      if (ledger_.commitOffer(*offer, assigned) > 0 &&
          std::find(followUpSlots.begin(), followUpSlots.end(), offer->slot) == followUpSlots.end()) {
        followUpSlots.push_back(offer->slot);
      }
    }
    settled_.notify_all();
    metrics_.ObserveQueueWait(work.QueuedAt, assigned);
    // comment() below saves the assignment before it posts.
    const std::string ack =
        util::Format("Picked up by **%s** \u2014 I'll get started on: %s", slot.Name, work.Intent) +
        (work.IntentCut ? kIntentCutNote : "");
    if (isDirect) {
      logf("dispatcher: assigned issue=%d repo=%s to slot=%s", work.Evt.Issue, work.Evt.Repo,
           slot.Name);
      comment(work.Evt.Repo, work.Evt.Issue, ack, "dispatcher: post ack comment failed: %v");
    } else {
      logf("dispatcher: queue drain: assigned issue=%d repo=%s to slot=%s", work.Evt.Issue,
           work.Evt.Repo, slot.Name);
      comment(work.Evt.Repo, work.Evt.Issue, ack, "dispatcher: post queue-drain ack failed: %v");
    }
  }

  if (followUpSlots.empty()) return;
  save();
  for (const std::size_t i : followUpSlots) deliverFollowUps(i, std::nullopt);
}

bool Dispatcher::waitForDrainOf(const std::string& repo, int64_t issue, const char* what) {
  if (!ledger_.offered(repo, issue)) return false;
  // Out of the queue but on no slot yet: acting now would miss the issue,
  // or give it a second slot. The drain's calls are bounded, so this is too.
  if (what != nullptr) {
    logf("dispatcher: %s for issue=%d repo=%s waits for its queue drain", what, issue, repo);
  }
  while (ledger_.offered(repo, issue)) settled_.wait(mu_);
  return true;
}

}  // namespace dispatcher
