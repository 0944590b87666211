#include "dispatcher/slot_ledger.h"

#include <gtest/gtest.h>

namespace {

using dispatcher::Offer;
using dispatcher::queuedWork;
using dispatcher::SlotLedger;

queuedWork Work(int64_t issue, std::string intent = "go") {
  return {.Evt = {.Event = "issue_comment", .Repo = "ambrel/orvane", .Issue = issue},
          .Intent = std::move(intent)};
}

std::vector<int64_t> Issues(const std::vector<queuedWork>& works) {
  std::vector<int64_t> issues;
  for (const queuedWork& work : works) issues.push_back(work.Evt.Issue);
  return issues;
}

// Offers that fail go back to their places by arrival, whichever fails
// first, in front of what was queued meanwhile; saves write the offers
// first all along.
TEST(SlotLedgerTest, WithdrawnOffersGoBackToTheirPlaces) {
  for (const bool older_fails_first : {true, false}) {
    SCOPED_TRACE(older_fails_first);
    SlotLedger ledger(2);
    ledger.enqueue(Work(1));
    ledger.enqueue(Work(2));
    const Offer older = ledger.offerHead(0);
    const Offer newer = ledger.offerHead(1);
    EXPECT_FALSE(ledger.available(0));
    ledger.enqueue(Work(3));
    EXPECT_EQ(Issues(ledger.owedQueue()), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(ledger.offered("ambrel/orvane", 1));
    if (older_fails_first) {
      ledger.withdrawOffer(older);
      ledger.withdrawOffer(newer);
    } else {
      ledger.withdrawOffer(newer);
      ledger.withdrawOffer(older);
    }
    EXPECT_EQ(Issues(ledger.queueCopy()), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(ledger.available(0));
    EXPECT_TRUE(ledger.available(1));
  }
}

TEST(SlotLedgerTest, ReleaseQueuesWaitingFollowUpsAndStopDropsThem) {
  SlotLedger ledger(1);
  ledger.enqueue(Work(5));
  ledger.commitOffer(ledger.offerHead(0), util::Timestamp::Now());
  EXPECT_EQ(ledger.slotOf("ambrel/orvane", 5), std::optional<std::size_t>(0));
  ledger.addFollowUp(0, Work(5, "more"));
  ledger.addFollowUp(0, Work(5, "and more"));
  EXPECT_EQ(ledger.release(0, /*clearTime=*/true), 2u);
  EXPECT_TRUE(ledger.record(0).AssignedAt.IsZero());
  EXPECT_EQ(ledger.queueCopy(), (std::vector<queuedWork>{Work(5, "more"), Work(5, "and more")}));

  ledger.restoreBusy(0, Work(6), util::Timestamp::Now());
  ledger.addFollowUp(0, Work(6, "x"));
  EXPECT_EQ(ledger.stop(0), 1u);
  EXPECT_TRUE(ledger.followUps(0).empty());
  EXPECT_FALSE(ledger.record(0).AssignedAt.IsZero());  // a stop keeps the time
  EXPECT_EQ(ledger.removeQueued("ambrel/orvane", 5), 2u);
  EXPECT_TRUE(ledger.queueEmpty());
}

}  // namespace

namespace {

// Work taken back from a slot goes to the head, in front of what waited
// and of an offer that fails later, with its follow-ups right behind it;
// the slot is free but offered nothing until it comes back.
TEST(SlotLedgerTest, ReclaimPutsTheWorkAtTheHeadAndTheSlotDown) {
  SlotLedger ledger(2);
  ledger.enqueue(Work(1));
  ledger.commitOffer(ledger.offerHead(0), util::Timestamp::Now());
  ledger.addFollowUp(0, Work(1, "more"));
  ledger.enqueue(Work(2));
  ledger.enqueue(Work(3));
  const Offer out = ledger.offerHead(1);  // issue 2, out with a drain

  const SlotLedger::Reclaim taken = ledger.reclaim(0, /*tries=*/3);
  EXPECT_TRUE(taken.requeued);
  EXPECT_EQ(taken.followUps, 1u);
  EXPECT_EQ(taken.work.Reclaims, 1);
  EXPECT_EQ(ledger.record(0).Status, "free");
  EXPECT_FALSE(ledger.available(0));
  EXPECT_TRUE(ledger.takenFrom(0, "ambrel/orvane", 1));
  EXPECT_FALSE(ledger.takenFrom(0, "ambrel/orvane", 2));
  ledger.withdrawOffer(out);
  queuedWork first = Work(1);
  first.Reclaims = 1;
  EXPECT_EQ(ledger.queueCopy(), (std::vector<queuedWork>{first, Work(1, "more"), Work(2), Work(3)}));
  // A new request for the issue updates it in place and keeps the count.
  EXPECT_TRUE(ledger.updateQueued(Work(1, "better")));
  EXPECT_EQ(ledger.head().work.Intent, "better");
  EXPECT_EQ(ledger.head().work.Reclaims, 1);

  ledger.cameBack(0);
  EXPECT_TRUE(ledger.available(0));
  // Given to the slot again, the count goes with it, and the issue's other
  // queued requests become its follow-ups.
  EXPECT_EQ(ledger.commitOffer(ledger.offerHead(0), util::Timestamp::Now()), 1u);
  EXPECT_EQ(ledger.record(0).Work.Reclaims, 1);
  EXPECT_EQ(ledger.followUpCopy(0), std::vector<queuedWork>{Work(1, "more")});
  EXPECT_EQ(Issues(ledger.queueCopy()), (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(ledger.takenFrom(0, "ambrel/orvane", 1));
}

TEST(SlotLedgerTest, TheLastTryGivesTheWorkAndItsFollowUpsUp) {
  SlotLedger ledger(1);
  queuedWork work = Work(4);
  work.Reclaims = 2;
  ledger.restoreBusy(0, work, util::Timestamp::Now());
  ledger.addFollowUp(0, Work(4, "more"));
  const SlotLedger::Reclaim taken = ledger.reclaim(0, /*tries=*/3);
  EXPECT_FALSE(taken.requeued);
  EXPECT_EQ(taken.work.Reclaims, 3);
  EXPECT_EQ(taken.followUps, 1u);
  EXPECT_TRUE(ledger.queueEmpty());
  EXPECT_TRUE(ledger.followUps(0).empty());
  EXPECT_TRUE(ledger.takenFrom(0, "ambrel/orvane", 4));
  EXPECT_TRUE(ledger.owedQueue().empty());
}

}  // namespace
