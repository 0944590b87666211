// Taking a slot off an issue: a /claude stop or a closed pull request.
#include "dispatcher/dispatcher.h"
#include "util/json_writer.h"

namespace dispatcher {

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string message =
      util::JsonObjectWriter().String("event", "stop").Int("issue", issue).String("repo", repo).Finish();
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (slotState* slot : walkSlots()) {
      if (slot->Status != kStatusBusy || slot->AssignedRepo != repo || slot->AssignedIssue != issue) {
        continue;
      }
      // The slot is freed even when its listener missed the message: an
      // unreachable agent must not keep the issue forever.
      if (util::Error failed = postToSlot(*slot, message)) {
        logf("dispatcher: stop signal to slot %s failed: %v", slot->Config.Name, failed.message());
      }
      slot->Status = kStatusFree;
      slot->AssignedIssue = 0;
      slot->AssignedRepo.clear();
      logf("dispatcher: slot %s marked free after stop", slot->Config.Name);
      freed = true;
      break;
    }
  }
  if (!freed) {
    logf("dispatcher: no busy slot found for stop: repo=%s issue=%d", repo, issue);
    return;
  }
  save();
  startDrain();
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logf("dispatcher: PR#%d %s in repo=%s \u2014 stopping any assigned slot", evt.Issue, evt.Status,
       evt.Repo);
  stopSlotForIssue(evt.Repo, evt.Issue);
}

}  // namespace dispatcher
