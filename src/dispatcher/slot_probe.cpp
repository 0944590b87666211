// The slot back-off at work: starting and ending it as calls to slots fail
// and succeed, and the background probe that ends it once the slot answers.
#include "dispatcher/dispatcher.h"

#include <utility>

#include "util/go_duration.h"

namespace dispatcher {

void Dispatcher::slotCallFailed(std::size_t index) {
  if (!backoff_.enabled()) return;
  const std::string& name = configs_[index].Name;
  const std::chrono::nanoseconds length = backoff_.Failed(name, SlotBackoff::Clock::now());
  logf("dispatcher: slot %s backed off for %s", name, util::FormatDuration(length));
  backoff_changed_.notify_all();
}

void Dispatcher::slotCallSucceeded(std::size_t index, const char* how) {
  const std::string& name = configs_[index].Name;
  if (!backoff_.Reset(name)) return;
  logf("dispatcher: slot %s back-off ended: %s", name, how);
  backoff_changed_.notify_all();
}

void Dispatcher::probeBackedOffSlots(std::stop_token stop) {
  // The predicate of one wait, ended by a change, a stop, the time-out or a
  // spurious wake-up: the loop looks again at what it waits for, with the
  // lock held.
  const auto once = [] { return [woken = false]() mutable { return std::exchange(woken, true); }; };
  util::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    const std::optional<SlotBackoff::Probe> probe = backoff_.NextProbe();
    if (!probe) {
      backoff_changed_.wait(mu_, stop, once());
      continue;
    }
    if (SlotBackoff::Clock::now() < probe->at) {
      backoff_changed_.wait_until(mu_, stop, probe->at, once());
      continue;
    }
    // The back-off holds configured slots only.
    const std::size_t index = slotIndex(probe->slot).value();
    const SlotConfig& slot = configs_[index];
    lock.Unlock();
    // Configurations never change, so the check needs no lock; it is
    // bounded by the slot call time-out, which also bounds how long
    // stopping waits.
    const util::Error failed = verifySlotIdentity(slot);
    lock.Lock();
    if (!backoff_.Current(*probe)) continue;  // released or changed meanwhile
    if (failed) {
      logf("dispatcher: slot %s probe failed: %v", slot.Name, failed.message());
      slotCallFailed(index);
      continue;
    }
    slotCallSucceeded(index, "healthz passed");
    lock.Unlock();
    startDrain();
    lock.Lock();
  }
}

}  // namespace dispatcher
