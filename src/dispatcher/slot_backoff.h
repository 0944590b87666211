// Which slots assignments and drains leave alone for a while after a
// failed call, so that a hung slot costs one time-out, not one per request.
// Off (every slot always tried) unless given a length.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dispatcher {

// Not synchronised: the dispatcher guards it with its lock.
class SlotBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // `base` 0 or less: off, nothing is ever skipped.
  explicit SlotBackoff(std::chrono::nanoseconds base);

  bool enabled() const { return base_.count() > 0; }
  // Whether assignments and drains skip `slot` now.
  bool Skipping(const std::string& slot) const { return entries_.contains(slot); }

  // Starts the back-off of `slot` after a failed call at `now`, or doubles
  // it up to ten times the base if one is on; returns its length.
  std::chrono::nanoseconds Failed(const std::string& slot, Clock::time_point now);
  // Ends the back-off of `slot`; whether one was on.
  bool Reset(const std::string& slot);

  // The back-off whose probe is due first.
  struct Probe {
    std::string slot;
    Clock::time_point at;
    uint64_t episode;  // tells a back-off from a later one of the same slot
  };
  std::optional<Probe> NextProbe() const;
  // Whether the back-off `probe` was taken from is still the one on.
  bool Current(const Probe& probe) const;

  // Grows with every change, so a waiter can tell that something changed.
  uint64_t changes() const { return changes_; }

 private:
  struct Entry {
    std::chrono::nanoseconds length;
    Clock::time_point probe_at;
    uint64_t episode;
  };

  const std::chrono::nanoseconds base_;
  std::map<std::string, Entry> entries_;
  uint64_t changes_ = 0;
};

}  // namespace dispatcher
