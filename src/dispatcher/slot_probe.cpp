// The slot back-off at work: starting and ending it as calls to slots fail
// and succeed, and the background probe that ends it once the slot answers.
#include "dispatcher/dispatcher.h"
#include "util/go_duration.h"

namespace dispatcher {

void Dispatcher::slotCallFailed(const slotState& slot) {
  if (!backoff_.enabled()) return;
  const std::chrono::nanoseconds length =
      backoff_.Failed(slot.Config.Name, SlotBackoff::Clock::now());
  logf("dispatcher: slot %s backed off for %s", slot.Config.Name, util::FormatDuration(length));
  backoff_changed_.notify_all();
}

void Dispatcher::slotCallSucceeded(const slotState& slot, const char* how) {
  if (!backoff_.Reset(slot.Config.Name)) return;
  logf("dispatcher: slot %s back-off ended: %s", slot.Config.Name, how);
  backoff_changed_.notify_all();
}

void Dispatcher::probeBackedOffSlots(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<SlotBackoff::Probe> probe = backoff_.NextProbe();
    const uint64_t seen = backoff_.changes();
    const auto changed = [&] { return backoff_.changes() != seen; };
    if (!probe) {
      backoff_changed_.wait(lock, stop, changed);
      continue;
    }
    if (SlotBackoff::Clock::now() < probe->at) {
      backoff_changed_.wait_until(lock, stop, probe->at, changed);
      continue;
    }
    const slotState& slot = slots_.at(probe->slot);
    lock.unlock();
    // Config never changes, so the check needs no lock; it is bounded by
    // the slot call time-out, which also bounds how long stopping waits.
    const util::Error failed = verifySlotIdentity(slot);
    lock.lock();
    if (!backoff_.Current(*probe)) continue;  // released or changed meanwhile
    if (failed) {
      logf("dispatcher: slot %s probe failed: %v", slot.Config.Name, failed.message());
      slotCallFailed(slot);
      continue;
    }
    slotCallSucceeded(slot, "healthz passed");
    lock.unlock();
    startDrain();
    lock.lock();
  }
}

}  // namespace dispatcher
