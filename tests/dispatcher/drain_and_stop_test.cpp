// Handing queued work to freed slots, and taking slots off their issues.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {

using dispatcher::queuedWork;

// Slots that fail their health check leave new requests in the queue, so the test can fill it
// first and then let two of three slots answer. With entries 1, 2 and 3 and two usable slots, a
// single tryDrainQueue call must place 1 and 2 and leave 3.
TEST_F(DispatcherTest, DrainHandsOutEveryEntryOldestFirstUntilNoSlotIsFree) {
  FakeSlot slot_a("slot-1");
  FakeSlot slot_b("slot-2");
  FakeSlot slot_c("slot-3");
  for (FakeSlot* slot : {&slot_a, &slot_b, &slot_c}) slot->peer().SetReply("/healthz", 503, "");
  auto d = Make({slot_a.config(), slot_b.config(), slot_c.config()});
  d->dispatchIssue(CommentEvent(1), "oldest");
  d->dispatchIssue(CommentEvent(2), "newer");
  d->dispatchIssue(CommentEvent(3), "newest");
  ASSERT_EQ(d->SnapshotQueue().size(), 3u);
  slot_a.peer().SetReply("/healthz", 200, "");
  slot_b.peer().SetReply("/healthz", 200, "");
  const std::size_t comments = commenter_.comments().size();

  // One run: both answering slots get work, the two oldest entries.
  d->tryDrainQueue();
  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(queuedWork{CommentEvent(3), "newest"}));
  std::vector<std::string> drained;
  for (const std::string& line : log_.lines()) {
    // The first 47 characters end right after "repo=" while the issue has one digit. The cut drops
    // the rest of the line, so the comparison fixes the order of the issues.
    if (line.rfind("dispatcher: queue drain: assigned", 0) == 0) drained.push_back(line.substr(0, 47));
  }
  EXPECT_EQ(drained, List("dispatcher: queue drain: assigned issue=1 repo=",
                          "dispatcher: queue drain: assigned issue=2 repo="));
  const auto slots = d->SnapshotSlots();
  EXPECT_EQ(slots[0].Status, "busy");
  EXPECT_EQ(slots[1].Status, "busy");
  EXPECT_EQ(slots[2].Status, "free");
  ASSERT_EQ(commenter_.comments().size(), comments + 2);
  EXPECT_EQ(commenter_.comments()[comments].issue, 1);
  // Which of the two slots took issue 1 is left open, so the expected name comes from the
  // snapshot.
  EXPECT_EQ(commenter_.comments()[comments].body,
            "Picked up by **" + (slots[0].AssignedIssue == 1 ? std::string("slot-1") : std::string("slot-2")) +
                "** \u2014 I'll get started on: oldest");
  EXPECT_NE(stateText().find("\"assigned_issue\": 1,"), std::string::npos);

  d->tryDrainQueue();  // the only free slot still fails: nothing changes
  EXPECT_EQ(d->SnapshotQueue().size(), 1u);
  EXPECT_EQ(commenter_.comments().size(), comments + 2);
}

// An offer can fail at two points, the /healthz check and the /wakeup call. The test makes a drain
// fail at one and then the other, and afterwards the queue, slot, state file and comments must
// look as they did before.
TEST_F(DispatcherTest, DrainFailurePutsTheEntryBackAtTheHead) {
  FakeSlot slot("slot-1");
  slot.peer().SetReply("/healthz", 503, "");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(1), "first");
  d->dispatchIssue(CommentEvent(2), "second");
  const std::string saved = stateText();
  const std::size_t comments = commenter_.comments().size();

  d->tryDrainQueue();
  EXPECT_EQ(log_.lines().back(), "dispatcher: queue drain: slot slot-1 identity check failed: healthz returned 503");
  slot.peer().SetReply("/healthz", 200, "");
  // The health check passes now, so the drain gets as far as /wakeup; the 500 and its body both
  // end up in the log line.
  slot.peer().SetReply("/wakeup", 500, "down");
  d->tryDrainQueue();
  EXPECT_EQ(log_.lines().back(), "dispatcher: queue drain: slot slot-1 unreachable: slot returned HTTP 500: down");

  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(queuedWork{CommentEvent(1), "first"},
                                              queuedWork{CommentEvent(2), "second"}));
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "free");
  EXPECT_EQ(stateText(), saved);
  EXPECT_EQ(commenter_.comments().size(), comments);
}

TEST_F(DispatcherTest, EntryPutBackGoesInFrontOfEntriesQueuedMeanwhile) {
  FakeSlot slow("slot-1");
  auto d = Make({slow.config()});
  slow.peer().SetReply("/healthz", 503, "");
  d->dispatchIssue(CommentEvent(1), "old");
  // The drain's identity check hangs for a while, then fails; a request
  // that arrives meanwhile cannot take the reserved slot and is queued
  // behind the entry that comes back.
  slow.peer().SetDelay("/healthz", std::chrono::milliseconds(1000));
  std::thread drain([&] { d->tryDrainQueue(); });
  ASSERT_TRUE(slow.peer().WaitForRequests(2));  // 1 from the assignment, 1 from the drain
  // The drain takes the entry out of the queue before it makes the call, so an empty queue here
  // shows that issue 2 arrives while issue 1 is in the drain's hands.
  ASSERT_TRUE(d->SnapshotQueue().empty());
  slow.peer().SetDelay("/healthz", std::chrono::milliseconds(0));
  d->dispatchIssue(CommentEvent(2), "new");
  drain.join();
  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(queuedWork{CommentEvent(1), "old"},
                                              queuedWork{CommentEvent(2), "new"}));
}

TEST_F(DispatcherTest, DrainWithEverySlotBusyChangesNothing) {
  FakeSlot slot_a("slot-1");
  FakeSlot slot_b("slot-2");
  auto d = Make({slot_a.config(), slot_b.config()});
  d->dispatchIssue(CommentEvent(1), "a");
  d->dispatchIssue(CommentEvent(2), "b");
  d->dispatchIssue(CommentEvent(3), "c");
  ASSERT_EQ(d->SnapshotQueue().size(), 1u);
  // Comparing the whole log shows that a drain without a free slot writes no line, not even a
  // failure.
  const std::string log_before = log_.text();
  const std::string saved = stateText();
  d->tryDrainQueue();
  EXPECT_EQ(d->SnapshotQueue().size(), 1u);
  EXPECT_EQ(log_.text(), log_before);
  EXPECT_EQ(stateText(), saved);
}

// One stop must free the slot on issue 144 of kRepo and leave both queued requests alone,
// including the one with the same number under another repo spelling.
TEST_F(DispatcherTest, StopFreesTheSlotKeepsItsTimeAndLeavesTheQueue) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(144), "work");
  d->dispatchIssue(CommentEvent(150), "queued one");
  d->dispatchIssue(CommentEvent(144, "/claude x", "ambrel/ORVANE"), "other repo");
  // Read before the stop, because the freed slot keeps this time while its issue and repo are
  // cleared.
  const util::Timestamp assigned_at = d->SnapshotSlots()[0].AssignedAt;
  slot.peer().SetReply("/healthz", 503, "");  // keep the drain from handing out work

  d->stopSlotForIssue(kRepo, 144);
  // The stop starts a drain in the background; waiting for it lets the log, queue and state file
  // settle before they are read.
  d->WaitForBackgroundTasks();
  EXPECT_EQ(slot.messages().back(), R"({"event":"stop","issue":144,"repo":"ambrel/orvane"})");
  const auto slots = d->SnapshotSlots();
  EXPECT_EQ(slots[0].Status, "free");
  EXPECT_EQ(slots[0].AssignedIssue, 0);
  EXPECT_EQ(slots[0].AssignedRepo, "");
  EXPECT_EQ(slots[0].AssignedAt, assigned_at);
  EXPECT_EQ(d->SnapshotQueue().size(), 2u);
  const auto lines = log_.lines();
  // The drain that follows logs its own failed check, so this line need not be the last and is
  // searched for.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dispatcher: slot slot-1 marked free after stop"), lines.end());
  // The state file says free with the old time.
  EXPECT_NE(stateText().find("\"status\": \"free\",\n      \"assigned_at\": \"" +
                             util::FormatRFC3339(assigned_at) + "\""),
            std::string::npos);
}

TEST_F(DispatcherTest, StopFreesTheSlotEvenWhenTheMessageFails) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "work");
  slot.peer().SetReply("/wakeup", 502, "gone");
  d->stopSlotForIssue(kRepo, 7);
  d->WaitForBackgroundTasks();
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The queue is empty, so the drain after the stop adds no line and these two stay last, in the
  // order of send and free.
  EXPECT_EQ(lines[lines.size() - 2], "dispatcher: stop signal to slot slot-1 failed: slot returned HTTP 502: gone");
  EXPECT_EQ(lines.back(), "dispatcher: slot slot-1 marked free after stop");
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "free");
}

TEST_F(DispatcherTest, StopFindsNothingForAnotherRepoSpellingOrAFreeSlot) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "work");
  const std::string saved = stateText();
  // Repo names compare by exact case, so the capital A finds no slot although slot-1 is busy on
  // issue 7.
  d->stopSlotForIssue("Ambrel/orvane", 7);
  EXPECT_EQ(log_.lines().back(), "dispatcher: no busy slot found for stop: repo=Ambrel/orvane issue=7");
  d->handlePullRequestClosed({.Event = "pull_request_closed", .Repo = kRepo, .Issue = 8});
  const auto lines = log_.lines();
  // Status was left out of the event, and its empty text between two blanks gives the double
  // space. With "merged" the line reads "PR#7 merged in".
  EXPECT_EQ(lines[lines.size() - 2], "dispatcher: PR#8  in repo=ambrel/orvane \u2014 stopping any assigned slot");
  EXPECT_EQ(lines.back(), "dispatcher: no busy slot found for stop: repo=ambrel/orvane issue=8");
  EXPECT_EQ(stateText(), saved);
  EXPECT_EQ(slot.messages().size(), 1u);
}

TEST_F(DispatcherTest, StopStartsADrainThatHandsOutTheOldestEntry) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "work");
  d->dispatchIssue(CommentEvent(8), "next");
  d->dispatchIssue(CommentEvent(7), "follow");  // follow-up, not queued
  d->handlePullRequestClosed({.Event = "pull_request_closed", .Repo = kRepo, .Issue = 7, .Status = "merged"});
  d->WaitForBackgroundTasks();
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: PR#7 merged in repo=ambrel/orvane \u2014 stopping any assigned slot"),
            lines.end());
  EXPECT_EQ(lines.back().rfind("dispatcher: queue drain: assigned issue=8", 0), 0u) << lines.back();
  EXPECT_EQ(d->SnapshotSlots()[0].AssignedIssue, 8);
  EXPECT_TRUE(d->SnapshotQueue().empty());
}

// releaseSlot differs from a stop in that it resets AssignedAt to zero, while stopSlotForIssue
// leaves the old time in place. It returns false for a name that is not configured, matched by
// exact case.
TEST_F(DispatcherTest, ReleaseClearsTheTimeAndUnknownSlotsAreRefused) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "work");
  EXPECT_FALSE(d->releaseSlot("Slot-1"));
  EXPECT_TRUE(d->releaseSlot("slot-1"));
  EXPECT_EQ(log_.lines().back(), "dispatcher: slot slot-1 marked free");
  EXPECT_TRUE(d->SnapshotSlots()[0].AssignedAt.IsZero());
  EXPECT_NE(stateText().find("\"assigned_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

// Drain threads come from the dispatcher's thread starter; when none can be
// started, the drain runs on the caller's thread, so the freed slot still
// takes the queued work and nothing waits for a drain that never began.
TEST_F(DispatcherTest, ADrainWithoutAThreadRunsOnTheCallersThread) {
  FakeSlot slot("slot-1");
  int starts = 0;
  dispatcher::Dispatcher d(
      {.repo = kRepo,
       .selfURL = kSelfURL,
       .stateFile = stateFile(),
       .slots = {slot.config()},
       .startThread = [&starts](std::function<void()>) -> std::thread {
         ++starts;
         // std::thread reports a lack of threads with this same exception type and error. Its text
         // reaches the log as "thread: Resource temporarily unavailable", which the search below
         // expects.
         throw std::system_error(EAGAIN, std::generic_category(), "thread");
       }},
      commenter_, log_.logger());
  d.dispatchIssue(CommentEvent(7), "work");
  d.dispatchIssue(CommentEvent(8), "next");

  d.stopSlotForIssue(kRepo, 7);
  // The stop asked for one thread; the two dispatches before it asked for none.
  EXPECT_EQ(starts, 1);
  // No wait comes first: the drain ran inside stopSlotForIssue, so issue 8 is placed by the time
  // that call returns.
  EXPECT_EQ(d.SnapshotSlots()[0].AssignedIssue, 8);
  EXPECT_TRUE(d.SnapshotQueue().empty());
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: queue drain: no thread (thread: Resource temporarily "
                      "unavailable); draining on this one"),
            lines.end());
  EXPECT_NE(stateText().find("\"assigned_issue\": 8"), std::string::npos) << stateText();
  d.WaitForBackgroundTasks();  // returns: no drain is left counted

  EXPECT_TRUE(d.releaseSlot("slot-1"));
  d.startDrain();  // an empty queue: the drain finds nothing
  // releaseSlot starts no drain by itself, so the second start comes from startDrain.
  EXPECT_EQ(starts, 2);
}

// The dispatcher joins its drain threads: once the wait returns, every
// thread it started has ended, not merely finished its work.
TEST_F(DispatcherTest, WaitingForDrainsJoinsTheirThreads) {
  FakeSlot slot("slot-1");
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  dispatcher::Dispatcher d(
      {.repo = kRepo,
       .selfURL = kSelfURL,
       .stateFile = "",
       .slots = {slot.config()},
       .startThread = [&](std::function<void()> run) {
         ++started;
         return std::thread([&ended, run = std::move(run)] {
           run();
           // Counted after run() has returned, so a wait that merely saw the drain's work finish
           // could come back while this is still short. Reaching 5 for certain needs the join.
           ++ended;
         });
       }},
      commenter_, log_.logger());
  d.dispatchIssue(CommentEvent(7), "work");
  d.dispatchIssue(CommentEvent(8), "next");
  for (int i = 0; i < 4; ++i) d.startDrain();  // the slot is busy: nothing to do
  ASSERT_TRUE(d.releaseSlot("slot-1"));
  d.startDrain();
  d.WaitForBackgroundTasks();
  // Four starts with the slot busy and one after the release; startDrain takes a thread even when
  // there is nothing to hand out.
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(d.SnapshotSlots()[0].AssignedIssue, 8);
  EXPECT_TRUE(d.SnapshotQueue().empty());
}

}  // namespace
}  // namespace dispatcher_test
