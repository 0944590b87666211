// An agent handing its slot back when it has finished.
#include "dispatcher/dispatcher.h"

namespace dispatcher {

bool Dispatcher::releaseSlot(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = slots_.find(name);
    if (found == slots_.end()) return false;
    slotState& slot = found->second;
    slot.Status = kStatusFree;
    slot.AssignedIssue = 0;
    slot.AssignedRepo.clear();
    slot.AssignedAt = util::Timestamp();
    slotCallSucceeded(slot, "slot freed");
  }
  save();
  logf("dispatcher: slot %s marked free", name);
  return true;
}

}  // namespace dispatcher
