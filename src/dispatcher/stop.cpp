// Taking an issue's work away: a /claude stop or a closed pull request
// stops the slot on the issue and removes the issue's queued requests.
#include "dispatcher/dispatcher.h"
#include "util/json_writer.h"

namespace dispatcher {

Dispatcher::StopOutcome Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string message =
      util::JsonObjectWriter().String("event", "stop").Int("issue", issue).String("repo", repo).Finish();
  StopOutcome outcome;
  std::optional<std::size_t> slot;
  {
    util::MutexLock lock(mu_);
    waitForDrainOf(repo, issue, "stop");
    outcome.dequeued = ledger_.removeQueued(repo, issue);
    for (;;) {
      slot = ledger_.slotOf(repo, issue);
      if (!slot || !ledger_.record(*slot).reserved) break;
      // A follow-up is being posted to it: the stop goes after it.
      waitForSlotIdle(*slot);
    }
    if (slot) ledger_.reserve(*slot);
  }
  if (outcome.dequeued > 0) {
    logf("dispatcher: removed queued request for issue=%d repo=%s after stop", issue, repo);
  }
  if (slot) {
    const SlotConfig& config = configs_[*slot];
    // The slot is freed even when its listener missed the message: an
    // unreachable agent must not keep the issue forever.
    if (util::Error failed = postToSlot(config, message)) {
      logf("dispatcher: stop signal to slot %s failed: %v", config.Name, failed.message());
    }
    std::size_t dropped = 0;
    {
      util::MutexLock lock(mu_);
      ledger_.unreserve(*slot);
      // Released by its agent meanwhile: already free, nothing more to do.
      if (ledger_.busyOn(*slot, repo, issue)) dropped = ledger_.stop(*slot);
    }
    settled_.notify_all();
    outcome.stopped = true;
    if (dropped > 0) {
      logf("dispatcher: dropped %d follow-ups for issue=%d repo=%s after stop", dropped, issue, repo);
    }
    logf("dispatcher: slot %s marked free after stop", config.Name);
  }
  if (!outcome.stopped && outcome.dequeued == 0) {
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%d", repo, issue);
    return outcome;
  }
  save();
  if (outcome.stopped) startDrain();
  return outcome;
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logf("dispatcher: PR#%d %s in repo=%s \u2014 stopping any assigned slot", evt.Issue, evt.Status,
       evt.Repo);
  const StopOutcome stopped = stopSlotForIssue(evt.Repo, evt.Issue);
  metrics_.CountEvent(evt.Event, stopped.stopped || stopped.dequeued > 0 ? EventOutcome::kStopped
                                                                          : EventOutcome::kIgnored);
}

}  // namespace dispatcher
