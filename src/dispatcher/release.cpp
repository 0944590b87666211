// An agent handing its slot back when it has finished.
#include "dispatcher/dispatcher.h"

namespace dispatcher {

bool Dispatcher::releaseSlot(const std::string& name) {
  {
    const std::optional<std::size_t> index = slotIndex(name);
    if (!index) return false;
    util::MutexLock lock(mu_);
    slotRecord& record = records_[*index];
    record.Status = kStatusFree;
    record.AssignedIssue = 0;
    record.AssignedRepo.clear();
    record.AssignedAt = util::Timestamp();
    slotCallSucceeded(*index, "slot freed");
  }
  save();
  logf("dispatcher: slot %s marked free", name);
  return true;
}

}  // namespace dispatcher
