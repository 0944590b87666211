/*
 * Checks the arithmetic and the wording of slot leases with no dispatcher, slot or real clock
 * involved. Each test builds a SlotLeases from LeaseSettings and passes in names, records and
 * made-up times, so the results are exact to the nanosecond. Two independent lengths drive the
 * answers: reclaimAfter decides when expired() turns true, warnBusyAfter when warnDue() does.
 */
#include "dispatcher/slot_leases.h"

#include <gtest/gtest.h>

namespace {

using dispatcher::LeaseSettings;
using dispatcher::SlotLeases;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The comments name the lengths as the help prints durations.
TEST(SlotLeasesTest, CommentsNameTheSlotAndTheLength) {
  const SlotLeases leases(LeaseSettings{.reclaimAfter = minutes(10), .warnBusyAfter = std::chrono::hours(6)});
  EXPECT_EQ(leases.reclaimedComment("orvane-slot-2"),
            "**orvane-slot-2** stopped answering for 10m0s; your request is back in the queue.");
  EXPECT_EQ(leases.givenUpComment("orvane-slot-2", 3),
            "**orvane-slot-2** stopped answering for 10m0s; this request was given up after 3 tries.");
  EXPECT_EQ(leases.busyComment("orvane-slot-1"), "**orvane-slot-1** has been working on this for 6h0m0s.");
}

TEST(SlotLeasesTest, ChecksComeAQuarterOfTheShorterLengthApartAtMostHalfAMinute) {
  // A zero length is left out of the minimum rather than winning it: 0 and 800 ms give 800 / 4 =
  // 200 ms. A quarter of 10 minutes would be 150 s, so the cap makes it 30 s.
  const struct {
    nanoseconds reclaim, warn, interval;
  } cases[] = {
      {minutes(10), nanoseconds(0), seconds(30)},
      {seconds(2), nanoseconds(0), milliseconds(500)},
      {nanoseconds(0), milliseconds(800), milliseconds(200)},
      {minutes(1), seconds(20), seconds(5)},
      {nanoseconds(1), nanoseconds(0), milliseconds(10)},  // never a tight loop
  };
  for (const auto& c : cases) {
    const SlotLeases leases(LeaseSettings{.reclaimAfter = c.reclaim, .warnBusyAfter = c.warn});
    EXPECT_TRUE(leases.enabled());
    EXPECT_EQ(leases.checkInterval(), c.interval) << c.reclaim.count() << " " << c.warn.count();
  }
  EXPECT_FALSE(SlotLeases(LeaseSettings{}).enabled());
}

TEST(SlotLeasesTest, ALeaseRunsOutAfterItsWholeLength) {
  const SlotLeases leases(LeaseSettings{.reclaimAfter = seconds(2)});
  util::Timestamp seen{.unix_seconds = 1000, .nanos = 500'000'000};
  util::Timestamp now = seen;
  now.unix_seconds += 2;
  // Now 1002 s and 499'999'999 ns, one nanosecond short of the 2 s lease; the next step lands on
  // the limit itself, which already counts as run out.
  now.nanos -= 1;
  EXPECT_FALSE(leases.expired(seen, now));
  now.nanos += 1;
  EXPECT_TRUE(leases.expired(seen, now));
  // Off: nothing ever runs out.
  EXPECT_FALSE(SlotLeases(LeaseSettings{}).expired(util::Timestamp(), now));
  EXPECT_EQ(dispatcher::Between(now, seen), -seconds(2));
}

TEST(SlotLeasesTest, OnlyABusySlotNotYetWarnedIsWarned) {
  const SlotLeases leases(LeaseSettings{.warnBusyAfter = minutes(1)});
  dispatcher::slotRecord record;
  record.Status = dispatcher::kStatusBusy;
  record.AssignedAt = util::Timestamp{.unix_seconds = 1000};
  const util::Timestamp later{.unix_seconds = 1060};
  EXPECT_TRUE(leases.warnDue(record, later));
  EXPECT_FALSE(leases.warnDue(record, util::Timestamp{.unix_seconds = 1059}));
  record.Warned = true;
  EXPECT_FALSE(leases.warnDue(record, later));
  record.Warned = false;
  // The zero time lies far before `later`, so without a check for it the plain difference would
  // exceed the minute and warn.
  record.AssignedAt = util::Timestamp();  // unknown
  EXPECT_FALSE(leases.warnDue(record, later));
}

TEST(SlotLeasesTest, SettingsAreCheckedByFlagName) {
  EXPECT_FALSE(dispatcher::CheckLeaseSettings(LeaseSettings{}));
  EXPECT_EQ(dispatcher::CheckLeaseSettings(LeaseSettings{.reclaimTries = 0}).message(),
            "--reclaim-tries must be at least 1");
}

}  // namespace
