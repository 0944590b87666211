// Where a /claude request goes: the slot already on its issue, the first
// free slot that proves reachable, or the queue.
#include "dispatcher/dispatcher.h"
#include "dispatcher/request_bounds.h"
#include "util/json_writer.h"

namespace dispatcher {
namespace {

// Requests waiting for a slot; more are turned away, so that a flood of
// comments cannot grow the queue, and each save, without bound.
constexpr std::size_t kMaxQueued = 1000;

}  // namespace

std::string Dispatcher::dispatchMessage(const wakeupEvent& evt, const std::string& intent) const {
  return util::JsonObjectWriter()
      .String("dispatcher_url", selfURL_)
      .String("event", "dispatch")
      .String("intent", intent)
      .Int("issue", evt.Issue)
      .String("repo", evt.Repo)
      .String("title", evt.Title)
      .String("user", evt.User)
      .Finish();
}

void Dispatcher::dispatchIssue(const wakeupEvent& evt, const std::string& requested) {
  enum class Outcome { kFollowUp, kAssigned, kUpdated, kQueued, kQueueFull };
  bool cut = false;
  const std::string intent = BoundIntent(requested, &cut);
  const std::string cut_note = cut ? kIntentCutNote : "";
  const std::string message = dispatchMessage(evt, intent);
  Outcome outcome = Outcome::kQueued;
  std::string slot_name;
  std::size_t queue_length = 0;
  {
    util::MutexLock lock(mu_);
    waitForDrainOf(evt.Repo, evt.Issue, "follow-up");
    std::optional<std::size_t> sticky;
    for (const std::size_t i : walkSlots()) {
      const slotRecord& record = records_[i];
      if (record.Status == kStatusBusy && record.AssignedRepo == evt.Repo &&
          record.AssignedIssue == evt.Issue) {
        sticky = i;
        break;
      }
    }
    if (sticky) {
      // A follow-up goes to the slot that has the issue or nowhere: another
      // slot would start the same work a second time.
      slot_name = configs_[*sticky].Name;
      if (util::Error failed = postToSlot(configs_[*sticky], message)) {
        logf("dispatcher: sticky slot %s unreachable: %v", slot_name, failed.message());
        return;  // dropped: nothing changed, so nothing to save or say
      }
      outcome = Outcome::kFollowUp;
    } else {
      for (const std::size_t i : walkSlots()) {
        const SlotConfig& slot = configs_[i];
        if (records_[i].Status != kStatusFree || records_[i].reserved) continue;
        if (backoff_.Skipping(slot.Name)) continue;
        if (util::Error failed = verifySlotIdentity(slot)) {
          logf("dispatcher: slot %s identity check failed: %v", slot.Name, failed.message());
          slotCallFailed(i);
          continue;
        }
        if (util::Error failed = postToSlot(slot, message)) {
          logf("dispatcher: slot %s unreachable: %v", slot.Name, failed.message());
          slotCallFailed(i);
          continue;
        }
        slotCallSucceeded(i, "call succeeded");
        slotRecord& record = records_[i];
        record.Status = kStatusBusy;
        record.AssignedIssue = evt.Issue;
        record.AssignedRepo = evt.Repo;
        record.AssignedAt = util::Timestamp::Now();
        slot_name = slot.Name;
        outcome = Outcome::kAssigned;
        break;
      }
      if (outcome != Outcome::kAssigned) {
        outcome = Outcome::kQueued;
        // In bytes too, so that every save stays a file the next start
        // reads; entries out with a drain are written with the queue.
        const queuedWork wanted{.Evt = evt, .Intent = intent};
        std::size_t text_bytes = 0;
        for (const queuedWork& work : queue_) text_bytes += WorstCaseTextBytes(work);
        for (const queuedWork& work : draining_) text_bytes += WorstCaseTextBytes(work);
        const std::size_t wanted_bytes = WorstCaseTextBytes(wanted);
        for (queuedWork& work : queue_) {
          if (work.Evt.Repo == evt.Repo && work.Evt.Issue == evt.Issue) {
            if (text_bytes - WorstCaseTextBytes(work) + wanted_bytes > kMaxQueuedTextBytes) {
              outcome = Outcome::kQueueFull;
              queue_length = queue_.size();
              break;
            }
            work = wanted;
            outcome = Outcome::kUpdated;
            break;
          }
        }
        if (outcome == Outcome::kQueued &&
            (queue_.size() >= kMaxQueued || text_bytes + wanted_bytes > kMaxQueuedTextBytes)) {
          outcome = Outcome::kQueueFull;
          queue_length = queue_.size();
        } else if (outcome == Outcome::kQueued) {
          queue_.push_back(queuedWork{.Evt = evt, .Intent = intent});
          queue_length = queue_.size();
        }
      }
    }
  }

  // Every outcome is acknowledged below, and comment() saves before it
  // posts: the change and the memory of the acknowledgement go out in one
  // save, before the issue hears of it.
  switch (outcome) {
    case Outcome::kFollowUp:
      logf("dispatcher: routed follow-up for issue=%d repo=%s to existing slot=%s", evt.Issue,
           evt.Repo, slot_name);
      comment(evt.Repo, evt.Issue,
              util::Format("**%s** received your follow-up: %s", slot_name, intent) + cut_note,
              "dispatcher: post follow-up ack comment failed: %v");
      break;
    case Outcome::kAssigned:
      logf("dispatcher: assigned issue=%d repo=%s to slot=%s", evt.Issue, evt.Repo, slot_name);
      comment(evt.Repo, evt.Issue,
              util::Format("Picked up by **%s** \u2014 I'll get started on: %s", slot_name, intent) +
                  cut_note,
              "dispatcher: post ack comment failed: %v");
      break;
    case Outcome::kQueued:
      logf("dispatcher: queued issue=%d repo=%s (queue len=%d)", evt.Issue, evt.Repo, queue_length);
      comment(evt.Repo, evt.Issue,
              "All slots are currently busy \u2014 your request has been queued and will be picked "
              "up when one becomes available." + cut_note,
              "dispatcher: post queued-ack comment failed: %v");
      break;
    case Outcome::kQueueFull:
      logf("dispatcher: queue full, not queued issue=%d repo=%s (queue len=%d)", evt.Issue, evt.Repo,
           queue_length);
      comment(evt.Repo, evt.Issue,
              "All slots are currently busy and the queue is full \u2014 your request has not "
              "been queued; please ask again later.",
              "dispatcher: post queue-full-ack comment failed: %v");
      break;
    case Outcome::kUpdated:
      logf("dispatcher: updated queued intent for issue=%d repo=%s", evt.Issue, evt.Repo);
      comment(evt.Repo, evt.Issue,
              util::Format("Your request is already queued \u2014 updated the intent to: %s", intent) +
                  cut_note,
              "dispatcher: post queue-update-ack comment failed: %v");
      break;
  }
}

}  // namespace dispatcher
