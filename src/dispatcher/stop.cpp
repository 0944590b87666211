// Taking a slot off an issue: a /claude stop or a closed pull request.
#include "dispatcher/dispatcher.h"
#include "util/json_writer.h"

namespace dispatcher {

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string message =
      util::JsonObjectWriter().String("event", "stop").Int("issue", issue).String("repo", repo).Finish();
  bool freed = false;
  bool dequeued = false;
  {
    util::MutexLock lock(mu_);
    const bool waited = waitForDrainOf(repo, issue, "stop");
    for (const std::size_t i : walkSlots()) {
      if (records_[i].Status != kStatusBusy || records_[i].AssignedRepo != repo ||
          records_[i].AssignedIssue != issue) {
        continue;
      }
      const SlotConfig& slot = configs_[i];
      // The slot is freed even when its listener missed the message: an
      // unreachable agent must not keep the issue forever.
      if (util::Error failed = postToSlot(slot, message)) {
        logf("dispatcher: stop signal to slot %s failed: %v", slot.Name, failed.message());
      }
      slotRecord& record = records_[i];
      record.Status = kStatusFree;
      record.AssignedIssue = 0;
      record.AssignedRepo.clear();
      logf("dispatcher: slot %s marked free after stop", slot.Name);
      freed = true;
      break;
    }
    if (!freed && waited) {
      // The drain failed and put the request back: the stop was meant for it.
      for (auto work = queue_.begin(); work != queue_.end(); ++work) {
        if (work->Evt.Repo == repo && work->Evt.Issue == issue) {
          queue_.erase(work);
          dequeued = true;
          break;
        }
      }
    }
  }
  if (dequeued) {
    logf("dispatcher: removed queued request for issue=%d repo=%s after stop", issue, repo);
    save();
    return;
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
