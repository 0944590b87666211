// An agent handing its slot back when it has finished.
#include "dispatcher/dispatcher.h"

namespace dispatcher {

Dispatcher::ReleaseOutcome Dispatcher::releaseSlot(const std::string& name,
                                                   std::optional<int64_t> issue,
                                                   const std::string& repo) {
  const std::optional<std::size_t> index = slotIndex(name);
  if (!index) return {.kind = ReleaseOutcome::kUnknownSlot};
  std::size_t requeued = 0;
  {
    util::MutexLock lock(mu_);
    // A call under way to the slot settles first, bounded by the slot call
    // time-outs: a follow-up or stop being posted lands, so the agent is not
    // left holding work the ledger says it gave up; and an offer being made
    // to it commits or fails, so an agent that says done as soon as its
    // work arrives is not taken for a free slot that then turns busy.
    waitForSlotIdle(*index);
    const slotRecord& record = ledger_.record(*index);
    if (issue) {
      // A release that names its work frees the slot only from that work:
      // one arriving late must not free work given to the slot since.
      if (record.Status != kStatusBusy) {
        // Its agent is told that the work is no longer its own.
        if (ledger_.takenFrom(*index, repo, *issue)) return {.kind = ReleaseOutcome::kTakenBack};
        return {.kind = ReleaseOutcome::kAlreadyFree};
      }
      if (!ledger_.busyOn(*index, repo, *issue)) {
        return {.kind = ReleaseOutcome::kOtherIssue, .workingOn = record.AssignedIssue};
      }
    }
    requeued = ledger_.release(*index, /*clearTime=*/true);
    slotCallSucceeded(*index, "slot freed");
  }
  save();
  if (requeued > 0) {
    logf("dispatcher: slot %s had %d undelivered follow-ups; queued them", name, requeued);
  }
  logf("dispatcher: slot %s marked free", name);
  return {.kind = ReleaseOutcome::kFreed};
}

}  // namespace dispatcher
