/*
 * Keeps an entry for a slot from its first Failed until Reset erases it. Both raise the same
 * counter, and Failed stamps the new value on the entry as its episode. A probe from NextProbe is
 * a copy carrying that episode, so Current can tell after a wait whether the entry was replaced or
 * erased meanwhile.
 */
#include "dispatcher/slot_backoff.h"

#include <algorithm>

namespace dispatcher {

namespace {

using std::chrono::nanoseconds;

// Lengths and deadlines stop at the largest value instead of wrapping
// round to the past, which would have the prober probe in a tight loop.
nanoseconds SaturatingTimes(nanoseconds length, nanoseconds::rep factor) {
  if (length.count() > nanoseconds::max().count() / factor) return nanoseconds::max();
  return length * factor;
}

SlotBackoff::Clock::time_point SaturatingAfter(SlotBackoff::Clock::time_point now,
                                               nanoseconds length) {
  // Compared before adding, because now + wait could already have overflowed.
  const auto room = SlotBackoff::Clock::time_point::max() - now;
  const auto wait = std::chrono::duration_cast<SlotBackoff::Clock::duration>(length);
  return wait >= room ? SlotBackoff::Clock::time_point::max() : now + wait;
}

}  // namespace

SlotBackoff::SlotBackoff(std::chrono::nanoseconds base) : base_(base) {}

std::chrono::nanoseconds SlotBackoff::Failed(const std::string& slot, Clock::time_point now) {
  ++changes_;
  auto found = entries_.find(slot);
  std::chrono::nanoseconds length = base_;
  if (found != entries_.end()) {
    // With a base of 1 s, failures in a row give 1, 2, 4, 8, 10 and again 10 s.
    length = std::min(SaturatingTimes(found->second.length, 2), SaturatingTimes(base_, 10));
  }
  entries_[slot] = {.length = length,
                    .probe_at = SaturatingAfter(now, length),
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
    // On equal times the slot whose name sorts first wins, as the map is walked in name order.
    if (!first || entry.probe_at < first->at) first = Probe{slot, entry.probe_at, entry.episode};
  }
  return first;
}

bool SlotBackoff::Current(const Probe& probe) const {
  const auto found = entries_.find(probe.slot);
  return found != entries_.end() && found->second.episode == probe.episode;
}

}  // namespace dispatcher
