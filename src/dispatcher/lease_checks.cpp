// The lease checks: each busy slot's /healthz asked on a thread of its own,
// off every request path. A slot silent for the whole lease loses its issue
// to the head of the queue, and is offered nothing until it answers again;
// a slot that answers keeps its work however long it runs.
#include <utility>

#include "dispatcher/dispatcher.h"
#include "util/go_duration.h"

namespace dispatcher {

void Dispatcher::startLeaseChecks() {
  if (!leases_.enabled() || !watchers_.empty()) return;
  for (std::size_t i = 0; i < configs_.size(); ++i) {
    watchers_.emplace_back([this, i](std::stop_token stop) { watchLease(stop, i); });
  }
}

void Dispatcher::checkLeasesForTest() {
  for (std::size_t i = 0; i < configs_.size(); ++i) checkLease(i);
}

void Dispatcher::watchLease(std::stop_token stop, std::size_t slot) {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      leases_.checkInterval());
  while (!stop.stop_requested()) {
    // The first check at once: a lease restored from the state file may
    // have run out while the dispatcher was away.
    checkLease(slot);
    // From the end of one check to the start of the next, so that a slow
    // listener is never asked twice at once.
    const auto due = std::chrono::steady_clock::now() + interval;
    util::MutexLock lock(mu_);
    leaseWake_.wait_until(mu_, stop, due, [] { return false; });
  }
}

void Dispatcher::checkLease(std::size_t slot) {
  const SlotConfig& config = configs_[slot];
  bool busy = false;
  uint64_t assignment = 0;
  {
    util::MutexLock lock(mu_);
    const slotRecord& record = ledger_.record(slot);
    busy = record.Status == kStatusBusy;
    assignment = record.assignment;
    // Free slots that answered last are asked when they are offered work.
    if (!busy && !record.down) return;
  }
  // Bounded by the slot call time-out; nothing waits for it.
  const util::Error failed = verifySlotIdentity(config);
  const util::Timestamp now = now_();

  bool silenced = false;  // a silence starts: logged once
  bool answers = false;   // a silence ends
  bool back = false;      // a down slot may take work again
  bool warn = false;
  std::optional<SlotLedger::Reclaim> reclaimed;
  slotRecord record;
  {
    util::MutexLock lock(mu_);
    record = ledger_.record(slot);
    // Released, stopped, reclaimed or given other work meanwhile: this
    // check says nothing about the slot as it is now.
    const bool same = busy ? record.Status == kStatusBusy && record.assignment == assignment
                           : record.Status == kStatusFree && record.down;
    if (!same) return;
    if (failed) {
      silenced = !std::exchange(silent_[slot], char{1});
      // A call to it under way (a follow-up, a stop) settles first; the
      // next check decides.
      if (busy && !record.reserved && leases_.expired(record.SeenAt, now)) {
        reclaimed = ledger_.reclaim(slot, leases_.settings().reclaimTries);
      }
    } else {
      answers = std::exchange(silent_[slot], char{0}) != 0;
      if (busy) {
        ledger_.seen(slot, now);
        warn = leases_.warnDue(record, now);
        if (warn) ledger_.warned(slot);
      } else {
        ledger_.cameBack(slot);
        back = true;
      }
    }
  }

  const std::string& name = config.Name;
  if (silenced && busy && !reclaimed) {
    if (leases_.reclaiming()) {
      logf("dispatcher: slot %s does not answer (%v); issue=%d repo=%s is taken back after %s of "
           "silence",
           name, failed.message(), record.AssignedIssue, record.AssignedRepo,
           util::FormatDuration(leases_.settings().reclaimAfter));
    } else {
      logf("dispatcher: slot %s does not answer (%v)", name, failed.message());
    }
  }
  if (back) {
    logf("dispatcher: slot %s answers again; it may take work", name);
    startDrain();
    return;
  }
  if (answers) logf("dispatcher: slot %s answers again", name);
  if (warn) {
    logf("dispatcher: slot %s has been working on issue=%d repo=%s for %s", name,
         record.AssignedIssue, record.AssignedRepo,
         util::FormatDuration(leases_.settings().warnBusyAfter));
    // comment() saves the lease and the warning before it posts.
    comment(record.AssignedRepo, record.AssignedIssue, leases_.busyComment(name),
            "dispatcher: post busy-warning comment failed: %v");
    return;
  }
  if (!reclaimed) {
    // The time it was last seen, so that a restart keeps the lease's clock.
    if (!failed) save();
    return;
  }
  metrics_.CountReclaim();

  const queuedWork& work = reclaimed->work;
  const std::string after = util::FormatDuration(leases_.settings().reclaimAfter);
  if (reclaimed->requeued) {
    logf("dispatcher: slot %s stopped answering for %s; issue=%d repo=%s is back in the queue", name,
         after, work.Evt.Issue, work.Evt.Repo);
    if (reclaimed->followUps > 0) {
      logf("dispatcher: slot %s had %d undelivered follow-ups; queued them", name,
           reclaimed->followUps);
    }
    comment(work.Evt.Repo, work.Evt.Issue, leases_.reclaimedComment(name),
            "dispatcher: post reclaim comment failed: %v");
  } else {
    logf("dispatcher: slot %s stopped answering for %s; issue=%d repo=%s was given up after %d tries",
         name, after, work.Evt.Issue, work.Evt.Repo, work.Reclaims);
    if (reclaimed->followUps > 0) {
      logf("dispatcher: dropped %d follow-ups for issue=%d repo=%s after giving up",
           reclaimed->followUps, work.Evt.Issue, work.Evt.Repo);
    }
    comment(work.Evt.Repo, work.Evt.Issue, leases_.givenUpComment(name, work.Reclaims),
            "dispatcher: post give-up comment failed: %v");
  }
  // The request waits at the head for the next free slot that answers.
  startDrain();
}

}  // namespace dispatcher
