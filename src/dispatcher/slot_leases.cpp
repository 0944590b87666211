/*
 * Turns the configured lengths into answers about one slot at a time and into the texts posted on
 * its issue. It keeps no slot state: callers pass in the times or the record, and a length of 0
 * makes the matching rule answer false. Elapsed time goes through Between, which bounds it.
 */
#include "dispatcher/slot_leases.h"

#include <algorithm>

#include "util/format.h"
#include "util/go_duration.h"

namespace dispatcher {
namespace {

constexpr std::chrono::nanoseconds kLongestInterval = std::chrono::seconds(30);
// Never a tight loop, whatever length the flags give.
constexpr std::chrono::nanoseconds kShortestInterval = std::chrono::milliseconds(10);

}  // namespace

util::Error CheckLeaseSettings(const LeaseSettings& settings) {
  if (settings.reclaimAfter.count() < 0) return util::Error("--reclaim-after must not be negative");
  if (settings.warnBusyAfter.count() < 0) {
    return util::Error("--warn-busy-after must not be negative");
  }
  // Checked even when reclaiming is off.
  if (settings.reclaimTries < 1) return util::Error("--reclaim-tries must be at least 1");
  return util::Error();
}

// With a lease of 60 s and a warning after 20 minutes the quarters are 15 s and 5 minutes, so the
// result is 15 s. A lease of 20 ms would give 5 ms and is raised to 10 ms.
std::chrono::nanoseconds SlotLeases::checkInterval() const {
  std::chrono::nanoseconds interval = kLongestInterval;
  if (reclaiming()) interval = std::min(interval, settings_.reclaimAfter / 4);
  if (warning()) interval = std::min(interval, settings_.warnBusyAfter / 4);
  return std::max(interval, kShortestInterval);
}

// Silence of exactly the lease counts as expired. A `seen` later than `now` gives a negative
// length and does not.
bool SlotLeases::expired(util::Timestamp seen, util::Timestamp now) const {
  return reclaiming() && Between(seen, now) >= settings_.reclaimAfter;
}

// Warned limits this to one comment per assignment, and a record without an assignment time has
// nothing to measure from.
bool SlotLeases::warnDue(const slotRecord& record, util::Timestamp now) const {
  return warning() && record.Status == kStatusBusy && !record.Warned &&
         !record.AssignedAt.IsZero() && Between(record.AssignedAt, now) >= settings_.warnBusyAfter;
}

std::string SlotLeases::reclaimedComment(const std::string& slot) const {
  return util::Format("**%s** stopped answering for %s; your request is back in the queue.", slot,
                      util::FormatDuration(settings_.reclaimAfter));
}

std::string SlotLeases::givenUpComment(const std::string& slot, int64_t tries) const {
  return util::Format("**%s** stopped answering for %s; this request was given up after %d tries.",
                      slot, util::FormatDuration(settings_.reclaimAfter), tries);
}

std::string SlotLeases::busyComment(const std::string& slot) const {
  return util::Format("**%s** has been working on this for %s.", slot,
                      util::FormatDuration(settings_.warnBusyAfter));
}

std::chrono::nanoseconds Between(util::Timestamp from, util::Timestamp to) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Saved times come from a file; a date far off must not overflow.
  constexpr int64_t kBound = int64_t{200} * 365 * 24 * 3600;
  // 200 years are about 6.3e18 nanoseconds, below the 9.2e18 that 64 bits hold.
  const int64_t whole = std::clamp(to.unix_seconds - from.unix_seconds, -kBound, kBound);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s is 1 s less 0.8 s, so 0.2 s.
  return seconds(whole) + nanoseconds(int64_t{to.nanos} - from.nanos);
}

}  // namespace dispatcher
