/*
 * Keeps one entry per backed-off slot, with its length and the time its probe is due. Failed and
 * Reset both advance one counter, and Failed stamps the new value on the entry, so Current rejects
 * a probe taken before a later failure.
 */
#include "dispatcher/slot_backoff.h"

#include <algorithm>

namespace dispatcher {

SlotBackoff::SlotBackoff(std::chrono::nanoseconds base) : base_(base) {}

std::chrono::nanoseconds SlotBackoff::Failed(const std::string& slot, Clock::time_point now) {
  ++changes_;
  auto found = entries_.find(slot);
  std::chrono::nanoseconds length = base_;
  // With a base of 1 s, repeated failures give 1, 2, 4, 8, 10 and 10 s.
  if (found != entries_.end()) length = std::min(found->second.length * 2, base_ * 10);
  entries_[slot] = {.length = length,
                    .probe_at = now + std::chrono::duration_cast<Clock::duration>(length),
                    .episode = changes_};
  return length;
}

bool SlotBackoff::Reset(const std::string& slot) {
  if (entries_.erase(slot) == 0) return false;
  ++changes_;
  return true;
}

std::optional<SlotBackoff::Probe> SlotBackoff::NextProbe() const {
  std::optional<Probe> first;
  for (const auto& [slot, entry] : entries_) {
    if (!first || entry.probe_at < first->at) first = Probe{slot, entry.probe_at, entry.episode};
  }
  return first;
}

bool SlotBackoff::Current(const Probe& probe) const {
  const auto found = entries_.find(probe.slot);
  return found != entries_.end() && found->second.episode == probe.episode;
}

}  // namespace dispatcher
