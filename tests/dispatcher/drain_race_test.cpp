// A follow-up or a stop that arrives while a queue drain is offering the
// same issue to a slot: the request is out of the queue and the slot still
// reads "free". Slot listeners hold the drain's call open until the test
// has the follow-up or stop waiting, so the race is met every time.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {

using dispatcher::queuedWork;

// Polls every 5 ms and gives up after 10 seconds, so a race that never comes about fails the test
// instead of hanging it. The condition is tried at least once before the deadline is looked at.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The exact body a slot receives when work on issue 1 is stopped.
constexpr char kStop[] = R"({"event":"stop","issue":1,"repo":"ambrel/orvane"})";

class DrainRaceTest : public DispatcherTest {
 protected:
  // Queues issue 1 ("first") on `count` slots, then runs a drain whose offer
  // is held open while `comment` arrives on issue 1; the drain's offer
  // fails when `drain_fails`. Leaves `drain_slot_` at the slot offered to.
  void Race(int count, bool drain_fails, const std::string& comment, const std::string& waiter) {
    for (int i = 1; i <= count; ++i) {
      slots_.push_back(std::make_unique<FakeSlot>("slot-" + std::to_string(i)));
    }
    std::vector<dispatcher::SlotConfig> configs;
    for (auto& slot : slots_) {
      configs.push_back(slot->config());
      // Failing health checks send the first dispatch to the queue, where the drain has to find
      // it.
      slot->peer().SetReply("/healthz", 503, "");
    }
    d_ = Make(configs);
    d_->dispatchIssue(CommentEvent(1), "first");
    ASSERT_EQ(d_->SnapshotQueue().size(), 1u);
    for (auto& slot : slots_) {
      slot->peer().SetReply("/healthz", 200, "");
      if (drain_fails) slot->peer().SetReply("/wakeup", 500, "busy");
      // Held on every slot, because it is not known beforehand which one the drain will choose.
      slot->peer().Hold("/wakeup");
    }

    std::thread drain([&] { d_->tryDrainQueue(); });
    // A message at a slot means that the drain has taken the entry out and is now waiting for the
    // held answer, which is the state the race needs.
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& slot : slots_) {
        if (!slot->messages().empty()) return true;
      }
      return false;
    }));
    for (auto& slot : slots_) {
      if (!slot->messages().empty()) drain_slot_ = slot.get();
    }
    // Runs on its own thread because the call blocks until the drain has settled where the issue
    // is.
    std::thread act([&] { d_->handleIssueComment(CommentEvent(1, comment)); });
    const std::string waiting = waiter + " for issue=1 repo=ambrel/orvane waits for its queue drain";
    // The held call may go on only once the log shows the second request waiting. Released
    // earlier, the drain could finish first and no race would take place.
    const bool waited = WaitUntil([&] {
      for (const std::string& line : log_.lines()) {
        if (line == "dispatcher: " + waiting) return true;
      }
      return false;
    });
    // Done whether or not the line was seen, since both joins depend on the held call coming to an
    // end.
    for (auto& slot : slots_) slot->peer().Release("/wakeup");
    drain.join();
    act.join();
    d_->WaitForBackgroundTasks();
    EXPECT_TRUE(waited) << log_.text();
  }

  // With a single slot there is no other one and the result is null, so only the tests that race
  // on two slots use it.
  FakeSlot* other_slot() {
    for (auto& slot : slots_) {
      if (slot.get() != drain_slot_) return slot.get();
    }
    return nullptr;
  }
  // Looks the slot up by name in a fresh snapshot; an unknown name gives a default state.
  dispatcher::slotState State(FakeSlot* slot) {
    for (const auto& state : d_->SnapshotSlots()) {
      if (state.Config.Name == slot->config().Name) return state;
    }
    return {};
  }

  // Held by pointer so that each slot keeps its address while the vector grows; drain_slot_ points
  // at one of them.
  std::vector<std::unique_ptr<FakeSlot>> slots_;
  FakeSlot* drain_slot_ = nullptr;
  // Declared last and so destroyed first, while the slots it talks to still exist.
  std::unique_ptr<dispatcher::Dispatcher> d_;
};

// The second slot is free throughout, so a follow-up that did not wait could start the same issue
// there a second time.
TEST_F(DrainRaceTest, FollowUpGoesToTheSlotTheDrainPlacedTheIssueOn) {
  Race(2, /*drain_fails=*/false, "/claude more", "follow-up");
  // A failed assertion inside Race leaves only Race, so the pointer is checked again before use.
  ASSERT_NE(drain_slot_, nullptr);
  const std::string name = drain_slot_->config().Name;
  EXPECT_EQ(drain_slot_->messages(),
            List(DispatchMessage(CommentEvent(1), "first"), DispatchMessage(CommentEvent(1), "more")));
  EXPECT_TRUE(other_slot()->messages().empty());
  EXPECT_EQ(State(drain_slot_).Status, "busy");
  EXPECT_EQ(State(drain_slot_).AssignedIssue, 1);
  EXPECT_EQ(State(other_slot()).Status, "free");
  EXPECT_TRUE(d_->SnapshotQueue().empty());
  const auto comments = commenter_.comments();
  EXPECT_NE(std::find(comments.begin(), comments.end(),
                      PostedComment{kRepo, 1, "**" + name + "** received your follow-up: more"}),
            comments.end());
}

TEST_F(DrainRaceTest, FollowUpUpdatesTheEntryAFailedDrainPutBack) {
  Race(1, /*drain_fails=*/true, "/claude more", "follow-up");
  EXPECT_EQ(Untimed(d_->SnapshotQueue()), List(queuedWork{CommentEvent(1, "/claude more"), "more"}));
  EXPECT_EQ(State(drain_slot_).Status, "free");
  EXPECT_EQ(commenter_.comments().back(),
            (PostedComment{kRepo, 1,
                           "Your request is already queued \u2014 updated the intent to: more"}));
}

TEST_F(DrainRaceTest, StopStopsTheSlotTheDrainPlacedTheIssueOn) {
  Race(2, /*drain_fails=*/false, "/claude stop", "stop");
  ASSERT_NE(drain_slot_, nullptr);
  // The order matters: the stop must reach the slot after the work it is meant to end.
  EXPECT_EQ(drain_slot_->messages(), List(DispatchMessage(CommentEvent(1), "first"), kStop));
  EXPECT_EQ(State(drain_slot_).Status, "free");
  EXPECT_EQ(State(drain_slot_).AssignedIssue, 0);
  EXPECT_TRUE(d_->SnapshotQueue().empty());
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: slot " + drain_slot_->config().Name + " marked free after stop"),
            lines.end());
  EXPECT_EQ(commenter_.comments().back(), (PostedComment{kRepo, 1, "Stopping work on this issue."}));
}

TEST_F(DrainRaceTest, StopRemovesTheEntryAFailedDrainPutBack) {
  Race(1, /*drain_fails=*/true, "/claude stop", "stop");
  EXPECT_TRUE(d_->SnapshotQueue().empty());
  EXPECT_EQ(State(drain_slot_).Status, "free");
  EXPECT_EQ(drain_slot_->messages(), List(DispatchMessage(CommentEvent(1), "first")));
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: removed queued request for issue=1 repo=ambrel/orvane after stop"),
            lines.end());
  EXPECT_NE(stateText().find("\"queue\": null"), std::string::npos) << stateText();
  EXPECT_EQ(commenter_.comments().back(), (PostedComment{kRepo, 1, "Removed your queued request."}));
}

// An agent that says done the moment its work arrives, while the drain is
// still waiting for the slot's answer: the release waits for the offer to
// settle and then frees the slot, instead of finding it free and leaving it
// busy on finished work once the offer commits.
TEST_F(DrainRaceTest, ADoneThatArrivesWithItsWorkFreesTheSlot) {
  slots_.push_back(std::make_unique<FakeSlot>("slot-1"));
  FakeSlot& slot = *slots_.back();
  slot.peer().SetReply("/healthz", 503, "");
  d_ = Make({slot.config()});
  d_->dispatchIssue(CommentEvent(1), "first");
  ASSERT_EQ(d_->SnapshotQueue().size(), 1u);
  slot.peer().SetReply("/healthz", 200, "");
  slot.peer().Hold("/wakeup");

  std::thread drain([&] { d_->tryDrainQueue(); });
  ASSERT_TRUE(WaitUntil([&] { return !slot.messages().empty(); }));
  dispatcher::Dispatcher::ReleaseOutcome released{};
  std::thread done([&] { released = d_->releaseSlot("slot-1", 1, kRepo); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  slot.peer().Release("/wakeup");
  drain.join();
  done.join();
  d_->WaitForBackgroundTasks();
  EXPECT_EQ(released.kind, dispatcher::Dispatcher::ReleaseOutcome::kFreed);
  EXPECT_EQ(State(&slot).Status, "free");
  EXPECT_EQ(State(&slot).AssignedIssue, 0);
}

}  // namespace
}  // namespace dispatcher_test
