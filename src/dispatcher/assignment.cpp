// Where a /claude request goes: the slot already on its issue, or the
// queue's tail, from which a drain hands it to the first free slot that
// proves reachable once every older request has been offered.
#include "dispatcher/dispatcher.h"
#include "dispatcher/request_bounds.h"
#include "util/json_writer.h"

namespace dispatcher {
namespace {

// Requests waiting for a slot; more are turned away, so that a flood of
// comments cannot grow the queue, and each save, without bound.
constexpr std::size_t kMaxQueued = 1000;

}  // namespace

// Both a follow-up and a new assignment send this same message; the receiving slot sees "dispatch"
// as the event either way.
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
  enum class Route { kFollowUp, kQueued, kUpdated, kQueueFull };
  bool cut = false;
  const std::string intent = BoundIntent(requested, &cut);
  const std::string cut_note = cut ? kIntentCutNote : "";
  const queuedWork work{
      .Evt = evt, .Intent = intent, .IntentCut = cut, .QueuedAt = now_()};
  Route route = Route::kQueued;
  std::size_t slot = 0;
  uint64_t seq = 0;
  std::size_t queue_length = 0;
  {
    util::MutexLock lock(mu_);
    for (;;) {
      waitForDrainOf(evt.Repo, evt.Issue, "follow-up");
      const std::optional<std::size_t> sticky = ledger_.slotOf(evt.Repo, evt.Issue);
      if (!sticky) break;
      if (!ledger_.record(*sticky).reserved) {
        route = Route::kFollowUp;
        slot = *sticky;
        break;
      }
      // A call to the slot is under way (a follow-up, a stop): this one
      // goes after it, and finds the issue wherever that call left it.
      waitForSlotIdle(*sticky);
    }
    // In bytes too, so that every save stays a file the next start reads:
    // what the ledger keeps (queue, offers, waiting follow-ups) and this
    // request, counted as a save would write them at worst.
    const bool too_big = ledger_.keptTextBytes() + WorstCaseTextBytes(work) > kMaxQueuedTextBytes;
    if (too_big) {
      route = Route::kQueueFull;
      queue_length = ledger_.queueLength();
    } else if (route == Route::kFollowUp) {
      // A follow-up goes to the slot that has the issue or waits for it:
      // another slot would start the same work a second time.
      seq = ledger_.addFollowUp(slot, work);
    } else if (ledger_.updateQueued(work)) {
      route = Route::kUpdated;
    } else if (ledger_.queueLength() >= kMaxQueued) {
      route = Route::kQueueFull;
      queue_length = ledger_.queueLength();
    } else {
      // Behind every request already waiting: they are offered first.
      seq = ledger_.enqueue(work);
    }
  }

  switch (route) {
    case Route::kFollowUp:
      metrics_.CountEvent(evt.Event, EventOutcome::kFollowUp);
      deliverFollowUps(slot, seq);
      return;
    case Route::kQueueFull:
      metrics_.CountRefusedEvent(evt.Event, Refusal::kQueueFull);
      logf("dispatcher: queue full, not queued issue=%d repo=%s (queue len=%d)", evt.Issue, evt.Repo,
           queue_length);
      // Not acted on, so a redelivery is not a duplicate.
      handled_.Forget(evt);
      comment(evt.Repo, evt.Issue,
              "All slots are currently busy and the queue is full \u2014 your request has not "
              "been queued; please ask again later.",
              "dispatcher: post queue-full-ack comment failed: %v");
      return;
    case Route::kQueued:
    case Route::kUpdated:
      break;
  }

  drainQueue(&work);
  bool waiting = false;
  bool assigned = false;
  {
    util::MutexLock lock(mu_);
    waitForDrainOf(evt.Repo, evt.Issue, nullptr);
    waiting = ledger_.isQueued(evt.Repo, evt.Issue);
    assigned = !waiting && ledger_.slotOf(evt.Repo, evt.Issue).has_value();
    queue_length = ledger_.queueLength();
  }
  // Neither waiting nor on a slot: a stop took it meanwhile. It was
  // queued all the same.
  metrics_.CountEvent(evt.Event, assigned                  ? EventOutcome::kAssigned
                                 : route == Route::kUpdated ? EventOutcome::kUpdated
                                                            : EventOutcome::kQueued);
  // Handed out: the drain saved and acknowledged it.
  if (!waiting) return;
  // comment() saves before it posts.
  if (route == Route::kUpdated) {
    logf("dispatcher: updated queued intent for issue=%d repo=%s", evt.Issue, evt.Repo);
    comment(evt.Repo, evt.Issue,
            util::Format("Your request is already queued \u2014 updated the intent to: %s", intent) +
                cut_note,
            "dispatcher: post queue-update-ack comment failed: %v");
    return;
  }
  logf("dispatcher: queued issue=%d repo=%s (queue len=%d)", evt.Issue, evt.Repo, queue_length);
  comment(evt.Repo, evt.Issue,
          "All slots are currently busy \u2014 your request has been queued and will be picked "
          "up when one becomes available." + cut_note,
          "dispatcher: post queued-ack comment failed: %v");
}

}  // namespace dispatcher
