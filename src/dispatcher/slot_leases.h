// Leases on busy slots: how long a slot may go without answering as itself
// before its issue is taken back, how often that is asked, and when work
// that runs long is pointed out. Each is off unless given a length.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "dispatcher/records.h"
#include "util/error.h"
#include "util/timestamp.h"

namespace dispatcher {

struct LeaseSettings {
  // A busy slot silent this long loses its issue; 0: never.
  std::chrono::nanoseconds reclaimAfter{0};
  // An issue taken back this many times is given up.
  int64_t reclaimTries = 3;
  // A slot busy this long gets one comment on its issue; 0: never.
  std::chrono::nanoseconds warnBusyAfter{0};
};

// Refuses negative lengths and fewer than one try, naming the flag.
util::Error CheckLeaseSettings(const LeaseSettings& settings);

// The rules, fixed at start-up; safe to share between threads.
class SlotLeases {
 public:
  explicit SlotLeases(LeaseSettings settings) : settings_(settings) {}

  const LeaseSettings& settings() const { return settings_; }
  bool reclaiming() const { return settings_.reclaimAfter.count() > 0; }
  bool warning() const { return settings_.warnBusyAfter.count() > 0; }
  // Whether slots are checked at all.
  bool enabled() const { return reclaiming() || warning(); }
  // How long each slot's checks are apart: a quarter of the shorter length,
  // at most 30 seconds, so that a silent slot loses its issue within a
  // quarter more than the length it was given.
  std::chrono::nanoseconds checkInterval() const;

  // Whether a busy slot last seen answering at `seen` has been silent for
  // the whole lease at `now`.
  bool expired(util::Timestamp seen, util::Timestamp now) const;
  // Whether a busy slot that answers should have its long run pointed out.
  bool warnDue(const slotRecord& record, util::Timestamp now) const;

  // The comments on the issue, naming the slot in bold.
  std::string reclaimedComment(const std::string& slot) const;
  std::string givenUpComment(const std::string& slot, int64_t tries) const;
  std::string busyComment(const std::string& slot) const;

 private:
  const LeaseSettings settings_;
};

// `to` - `from`; negative when `to` is earlier.
std::chrono::nanoseconds Between(util::Timestamp from, util::Timestamp to);

}  // namespace dispatcher
