// The opt-in slot back-off: a slot whose identity check or post failed is
// left alone for a while, doubling while it keeps failing, and taken back
// by a success, a release, or a passing probe of its /healthz.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/slot_backoff.h"
#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {

using dispatcher::SlotBackoff;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A length near the largest one doubles into the largest one, and its
// probe is due at the end of time, not in the past.
TEST(SlotBackoffTest, HugeLengthsSaturateInsteadOfWrapping) {
  const auto huge = std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1);
  SlotBackoff backoff(huge);
  const auto now = SlotBackoff::Clock::now();
  EXPECT_EQ(backoff.Failed("a", now), huge);
  EXPECT_EQ(backoff.Failed("a", now), std::chrono::nanoseconds::max());
  EXPECT_EQ(backoff.Failed("a", now), std::chrono::nanoseconds::max());
  const std::optional<SlotBackoff::Probe> probe = backoff.NextProbe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->at, SlotBackoff::Clock::time_point::max());
}

TEST(SlotBackoffTest, DoublesUpToTenTimesAndResets) {
  SlotBackoff off(0ns);
  EXPECT_FALSE(off.enabled());

  SlotBackoff backoff(30s);
  const auto now = SlotBackoff::Clock::now();
  EXPECT_FALSE(backoff.Skipping("a"));
  EXPECT_FALSE(backoff.NextProbe().has_value());
  std::vector<std::chrono::nanoseconds> lengths;
  for (int i = 0; i < 6; ++i) lengths.push_back(backoff.Failed("a", now));
  EXPECT_EQ(lengths, (std::vector<std::chrono::nanoseconds>{30s, 60s, 120s, 240s, 300s, 300s}));
  EXPECT_TRUE(backoff.Skipping("a"));
  EXPECT_FALSE(backoff.Skipping("b"));

  EXPECT_EQ(backoff.Failed("b", now), 30s);
  const auto probe = backoff.NextProbe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->slot, "b");
  EXPECT_EQ(probe->at, now + 30s);
  EXPECT_TRUE(backoff.Current(*probe));

  EXPECT_TRUE(backoff.Reset("b"));
  EXPECT_FALSE(backoff.Reset("b"));
  EXPECT_FALSE(backoff.Current(*probe));
  EXPECT_EQ(backoff.Failed("b", now), 30s);  // a new back-off starts over
  EXPECT_FALSE(backoff.Current(*probe));     // and is not the one probed
}

class SlotBackoffDispatcherTest : public DispatcherTest {
 protected:
  std::unique_ptr<dispatcher::Dispatcher> MakeWithBackoff(
      std::vector<dispatcher::SlotConfig> slots, std::chrono::nanoseconds backoff) {
    return std::make_unique<dispatcher::Dispatcher>(
        dispatcher::DispatcherConfig{.repo = kRepo,
                                     .selfURL = kSelfURL,
                                     .stateFile = stateFile(),
                                     .slots = std::move(slots),
                                     .slotBackoff = backoff},
        commenter_, log_.logger());
  }

  bool Logged(const std::string& line) const {
    const auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int Count(const std::string& line) const {
    const auto lines = log_.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

int HealthChecks(FakeSlot& slot) {
  int count = 0;
  for (const auto& request : slot.peer().requests()) count += request.target == "/healthz";
  return count;
}

// One hung slot of four: it costs one time-out, then assignments go to the
// others without trying it again.
TEST_F(SlotBackoffDispatcherTest, HungSlotCostsOneTimeOut) {
  FakeSlot hung("slot-h");
  std::vector<std::unique_ptr<FakeSlot>> good;
  std::vector<dispatcher::SlotConfig> configs = {hung.config()};
  for (const char* name : {"slot-a", "slot-b", "slot-c"}) {
    good.push_back(std::make_unique<FakeSlot>(name));
    good.back()->peer().SetReply("/healthz", 503, "");
    configs.push_back(good.back()->config());
  }
  hung.peer().Hold("/healthz");
  auto d = MakeWithBackoff(configs, 30s);

  // Every slot fails: the hung one by the slot call time-out.
  d->dispatchIssue(CommentEvent(1), "first");
  EXPECT_EQ(HealthChecks(hung), 1);
  EXPECT_TRUE(Logged("dispatcher: slot slot-h backed off for 30s"));
  // The good ones come back by being released.
  for (auto& slot : good) {
    slot->peer().SetReply("/healthz", 200, "");
    ASSERT_TRUE(d->releaseSlot(slot->config().Name));
    EXPECT_TRUE(Logged("dispatcher: slot " + slot->config().Name + " back-off ended: slot freed"));
  }
  d->tryDrainQueue();
  EXPECT_TRUE(d->SnapshotQueue().empty());
  for (const auto& slot : d->SnapshotSlots()) {
    if (slot.Status == "busy") {
      ASSERT_TRUE(d->releaseSlot(slot.Config.Name));
    }
  }

  for (int64_t issue = 2; issue <= 13; ++issue) {
    d->dispatchIssue(CommentEvent(issue), "more");
    int busy = 0;
    for (const auto& slot : d->SnapshotSlots()) {
      if (slot.Status != "busy") continue;
      ++busy;
      EXPECT_EQ(slot.AssignedIssue, issue);
      EXPECT_NE(slot.Config.Name, "slot-h");
      ASSERT_TRUE(d->releaseSlot(slot.Config.Name));
    }
    EXPECT_EQ(busy, 1) << issue;
  }
  EXPECT_EQ(HealthChecks(hung), 1);
  EXPECT_TRUE(hung.messages().empty());
  EXPECT_EQ(Count("dispatcher: slot slot-h backed off for 30s"), 1);
  int assigned = 0;
  for (const auto& line : log_.lines()) assigned += line.starts_with("dispatcher: assigned issue=");
  EXPECT_EQ(assigned, 12);
  hung.peer().Release("/healthz");
}

// The probe at the end of each back-off: failing, it doubles the back-off
// up to ten times the setting; passing, it ends it and a drain follows.
TEST_F(SlotBackoffDispatcherTest, ProbeDoublesThenEndsTheBackoffAndDrains) {
  FakeSlot slot("slot-1");
  slot.peer().SetReply("/healthz", 503, "");
  auto d = MakeWithBackoff({slot.config()}, 50ms);
  d->dispatchIssue(CommentEvent(1), "first");
  ASSERT_EQ(d->SnapshotQueue().size(), 1u);
  EXPECT_TRUE(Logged("dispatcher: slot slot-1 backed off for 50ms"));
  ASSERT_TRUE(WaitUntil([&] { return Count("dispatcher: slot slot-1 backed off for 500ms") >= 2; }))
      << log_.text();
  for (const char* line :
       {"dispatcher: slot slot-1 backed off for 100ms", "dispatcher: slot slot-1 backed off for 200ms",
        "dispatcher: slot slot-1 backed off for 400ms",
        "dispatcher: slot slot-1 probe failed: healthz returned 503"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_FALSE(Logged("dispatcher: slot slot-1 backed off for 800ms"));

  slot.peer().SetReply("/healthz", 200, "");
  ASSERT_TRUE(WaitUntil([&] {
    return Logged("dispatcher: queue drain: assigned issue=1 repo=ambrel/orvane to slot=slot-1");
  })) << log_.text();
  EXPECT_TRUE(Logged("dispatcher: slot slot-1 back-off ended: healthz passed"));
  EXPECT_EQ(slot.messages(), List(DispatchMessage(CommentEvent(1), "first")));
}

// While backed off a slot takes neither new requests nor drained ones;
// releasing it ends the back-off at once.
TEST_F(SlotBackoffDispatcherTest, BackedOffSlotIsSkippedUntilReleased) {
  FakeSlot slot("slot-1");
  slot.peer().SetReply("/wakeup", 500, "down");
  auto d = MakeWithBackoff({slot.config()}, 30s);
  d->dispatchIssue(CommentEvent(1), "first");
  EXPECT_TRUE(Logged("dispatcher: slot slot-1 unreachable: slot returned HTTP 500: down"));
  EXPECT_TRUE(Logged("dispatcher: slot slot-1 backed off for 30s"));
  slot.peer().SetReply("/wakeup", 200, "");
  const std::size_t calls = slot.peer().requests().size();
  d->dispatchIssue(CommentEvent(2), "second");
  d->tryDrainQueue();
  EXPECT_EQ(slot.peer().requests().size(), calls);
  EXPECT_EQ(d->SnapshotQueue().size(), 2u);
  // /slots shows nothing of it.
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "free");

  ASSERT_TRUE(d->releaseSlot("slot-1"));
  EXPECT_TRUE(Logged("dispatcher: slot slot-1 back-off ended: slot freed"));
  d->tryDrainQueue();
  EXPECT_EQ(d->SnapshotQueue().size(), 1u);
  EXPECT_EQ(slot.messages().back(), DispatchMessage(CommentEvent(1), "first"));
}

}  // namespace
}  // namespace dispatcher_test
