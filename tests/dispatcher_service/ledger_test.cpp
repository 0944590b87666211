// `dispatcher run` keeps its picture of who works on what true through
// ordinary sequences of events: a release that arrives late, a slot that
// comes back, a restart with waiting work, a stop of a queued request, a
// follow-up to a slot that does not answer, a command given twice.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::FakeSlot;
using service_test::kNothingToStop;
using service_test::kRemovedQueued;
using service_test::kStopping;
using service_test::PickedUp;
using service_test::Queued;
using service_test::Since;
using service_test::StopMessage;
using service_test::WaitUntil;
using test_support::ProcessResult;
using test_support::TempDir;

using LedgerTest = service_test::ServiceTest;

std::string Free(const std::string& slot) { return R"({"slot":")" + slot + R"("})"; }
std::string FreeFrom(const std::string& slot, int64_t issue) {
  return R"({"slot":")" + slot + R"(","issue":)" + std::to_string(issue) + "}";
}

// `agent done` for `slot` against `dispatcher`, with `extra` flags.
ProcessResult Done(DispatcherProcess& dispatcher, const std::string& slot,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"agent", "done", "--slot", slot, "--dispatcher-url",
                                   "http://127.0.0.1:" + std::to_string(dispatcher.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return test_support::RunOrvane(args);
}

std::string SlotsBody(DispatcherProcess& dispatcher) { return dispatcher.Call("GET", "/slots").body; }

TEST_F(LedgerTest, ALateReleaseDoesNotFreeTheWorkGivenSince) {
  FakeSlot slot("orvane-slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  dispatcher.Deliver(CommentEvent(1, "/claude one"));
  dispatcher.Deliver(CommentEvent(2, "/claude two"));  // queued behind issue 1
  // The stop frees the slot, and the drain hands it issue 2.
  dispatcher.Deliver(CommentEvent(1, "/claude stop"));
  ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == 3; })) << dispatcher.child().Stderr();
  EXPECT_EQ(slot.messages()[2], DispatchMessage(SelfURL(dispatcher), "two", 2));
  const std::string busy_on_2 = SlotsBody(dispatcher);
  ASSERT_NE(busy_on_2.find(R"("assigned_issue":2,)"), std::string::npos) << busy_on_2;

  // The agent's own release for issue 1 arrives now: refused, nothing moves.
  const ProcessResult late = Done(dispatcher, "orvane-slot-1", {"--issue", "1"});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("notifying dispatcher: HTTP 409: slot orvane-slot-1 is working on issue 2\n"),
            std::string::npos)
      << late.err;
  const service_test::RawReply raw = dispatcher.Call("POST", "/slot/free", FreeFrom("orvane-slot-1", 1));
  service_test::ExpectTextError(raw, 409, "slot orvane-slot-1 is working on issue 2");
  EXPECT_EQ(SlotsBody(dispatcher), busy_on_2);
  // So the next request waits instead of going to the same agent.
  const std::size_t comments = Comments().size();
  dispatcher.Deliver(CommentEvent(3, "/claude three"));
  EXPECT_EQ(slot.messages().size(), 3u);
  EXPECT_EQ(Since(Comments(), comments), std::vector<std::string>{CommentCall(3, Queued())});

  // The release for the work it has frees it; the queued request follows.
  const ProcessResult done = Done(dispatcher, "orvane-slot-1", {"--issue", "2", "--repo", "ambrel/orvane"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == 4; }));
  EXPECT_EQ(slot.messages()[3], DispatchMessage(SelfURL(dispatcher), "three", 3));
  // Without an issue the release frees the slot whatever it works on, as
  // before; a named release of a free slot is a no-op.
  EXPECT_EQ(dispatcher.Call("POST", "/slot/free", Free("orvane-slot-1")).status, 200);
  const std::string free_now = SlotsBody(dispatcher);
  EXPECT_NE(free_now.find(R"("status":"free")"), std::string::npos) << free_now;
  EXPECT_EQ(dispatcher.Call("POST", "/slot/free", FreeFrom("orvane-slot-1", 3)).status, 200);
  EXPECT_EQ(SlotsBody(dispatcher), free_now);
}

TEST_F(LedgerTest, ASlotThatComesBackTakesTheOlderQueuedRequestFirst) {
  FakeSlot slot("slot-1");
  slot.peer().SetReply("/healthz", 503, "");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  dispatcher.Deliver(CommentEvent(10, "/claude older"));
  EXPECT_EQ(Comments(), std::vector<std::string>{CommentCall(10, Queued())});
  slot.peer().SetReply("/healthz", 200, "");
  // The next request goes behind the one waiting, which the slot takes.
  dispatcher.Deliver(CommentEvent(11, "/claude newer"));
  EXPECT_EQ(slot.messages(), std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "older", 10)});
  EXPECT_EQ(Since(Comments(), 1), (std::vector<std::string>{CommentCall(10, PickedUp("slot-1", "older")),
                                                            CommentCall(11, Queued())}));
  const std::string queue = dispatcher.Call("GET", "/queue").body;
  EXPECT_NE(queue.find(R"("issue":11,)"), std::string::npos) << queue;
  EXPECT_EQ(queue.find(R"("issue":10,)"), std::string::npos) << queue;
}

TEST_F(LedgerTest, AtStartUpEveryFreeSlotTakesARestoredRequest) {
  FakeSlot one("slot-1");
  FakeSlot two("slot-2");
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  {
    std::ofstream(path) << R"({"slots":{},"queue":[)"
                        << R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":21,"comment":"/claude a"},"intent":"a"},)"
                        << R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":22,"comment":"/claude b"},"intent":"b"}]})";
  }
  chmod(path.c_str(), 0600);
  DispatcherProcess& dispatcher = Start({one.flag(), two.flag()}, {"--state-file", path});
  ASSERT_TRUE(WaitUntil([&] { return one.messages().size() + two.messages().size() == 2; }))
      << dispatcher.child().Stderr();
  EXPECT_EQ(one.messages().size(), 1u);
  EXPECT_EQ(two.messages().size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return dispatcher.Call("GET", "/queue").body == "[]\n"; }));
  const std::string slots = SlotsBody(dispatcher);
  EXPECT_NE(slots.find(R"("assigned_issue":21,)"), std::string::npos) << slots;
  EXPECT_NE(slots.find(R"("assigned_issue":22,)"), std::string::npos) << slots;
}

TEST_F(LedgerTest, AStopReachesTheQueueAndSaysWhatItDid) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  dispatcher.Deliver(CommentEvent(31, "/claude busy"));
  dispatcher.Deliver(CommentEvent(32, "/claude waits"));
  std::size_t comments = Comments().size();

  dispatcher.Deliver(CommentEvent(32, "/claude stop"));
  EXPECT_EQ(Since(Comments(), comments), std::vector<std::string>{CommentCall(32, kRemovedQueued)});
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: removed queued request for issue=32 repo=ambrel/orvane after stop"));
  // Released later, the slot has nothing to take: the request is gone.
  EXPECT_EQ(dispatcher.Call("POST", "/slot/free", FreeFrom("slot-1", 31)).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slot.messages(), std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "busy", 31)});

  comments = Comments().size();
  dispatcher.Deliver(CommentEvent(33, "/claude stop"));
  EXPECT_EQ(Since(Comments(), comments), std::vector<std::string>{CommentCall(33, kNothingToStop)});
  // A closed pull request clears its queued request too, without a word.
  dispatcher.Deliver(CommentEvent(31, "/claude again"));
  dispatcher.Deliver(CommentEvent(34, "/claude pr"));
  comments = Comments().size();
  dispatcher.Deliver(R"({"event":"pull_request_closed","repo":"ambrel/orvane","issue":34,"status":"closed"})");
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
  EXPECT_EQ(Comments().size(), comments);
}

TEST_F(LedgerTest, AFollowUpToASlotThatDoesNotAnswerIsDeliveredOnceWhenItDoes) {
  FakeSlot slot("orvane-slot-2");
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {}, {{"ORVANE_DISPATCHER_FOLLOW_UP_RETRY_MS", "100"}});
  dispatcher.Deliver(CommentEvent(41, "/claude start"));
  const std::size_t comments = Comments().size();
  slot.peer().SetReply("/wakeup", 503, "restarting");
  dispatcher.Deliver(CommentEvent(41, "/claude also this"));
  dispatcher.Deliver(CommentEvent(41, "/claude and that"));
  const std::string told =
      CommentCall(41, "**orvane-slot-2** did not answer; your follow-up will be delivered when it does.");
  EXPECT_EQ(Since(Comments(), comments), (std::vector<std::string>{told, told}));
  // The relay sending the last again changes nothing: it is already kept.
  dispatcher.Deliver(CommentEvent(41, "/claude and that"));
  EXPECT_EQ(Comments().size(), comments + 2);

  const std::size_t posts = slot.messages().size();
  slot.peer().SetReply("/wakeup", 200, "");
  ASSERT_TRUE(WaitForComments(comments + 4)) << dispatcher.child().Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
  const std::string self = SelfURL(dispatcher);
  std::vector<std::string> delivered;
  for (const std::string& message : Since(slot.messages(), posts)) {
    if (message.find("\"intent\":\"also this\"") != std::string::npos ||
        message.find("\"intent\":\"and that\"") != std::string::npos) {
      delivered.push_back(message);
    }
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{DispatchMessage(self, "also this", 41),
                                                 DispatchMessage(self, "and that", 41)}));
  EXPECT_EQ(Since(Comments(), comments + 2),
            (std::vector<std::string>{
                CommentCall(41, "**orvane-slot-2** received your follow-up: also this"),
                CommentCall(41, "**orvane-slot-2** received your follow-up: and that")}));
}

TEST_F(LedgerTest, FixStopFixStopAreFourActionsAndARedeliveryIsNone) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  const std::string fix = CommentEvent(51, "/claude fix A");
  const std::string stop = CommentEvent(51, "/claude stop");
  for (const std::string& event : {fix, stop, fix, stop}) dispatcher.Deliver(event);
  const std::string self = SelfURL(dispatcher);
  EXPECT_EQ(slot.messages(), (std::vector<std::string>{DispatchMessage(self, "fix A", 51), StopMessage(51),
                                                      DispatchMessage(self, "fix A", 51), StopMessage(51)}));
  EXPECT_EQ(Comments(), (std::vector<std::string>{CommentCall(51, PickedUp("slot-1", "fix A")),
                                                 CommentCall(51, kStopping),
                                                 CommentCall(51, PickedUp("slot-1", "fix A")),
                                                 CommentCall(51, kStopping)}));
  // The last one once more, as a relay redelivers it: ignored.
  dispatcher.Deliver(stop);
  EXPECT_EQ(Comments().size(), 4u);
  EXPECT_EQ(slot.messages().size(), 4u);
  EXPECT_TRUE(dispatcher.WaitForLog(
      "dispatcher: ignoring duplicate comment from user=\"someone\" on issue=51 repo=\"ambrel/orvane\""));
  // With the comment's id, the id decides: the same text under a new id is
  // a new command, the same id again is not.
  std::string with_id = CommentEvent(51, "/claude fix A");
  with_id.insert(with_id.size() - 1, R"(,"comment_id":9001)");
  dispatcher.Deliver(with_id);
  dispatcher.Deliver(with_id);
  EXPECT_EQ(slot.messages().size(), 5u);
}

TEST_F(LedgerTest, AnUnreadableStateFileIsMovedAsideAndNamed) {
  FakeSlot slot("slot-1");
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  std::ofstream(path) << R"({"slots":)";
  chmod(path.c_str(), 0600);
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--state-file", path});
  const std::string prefix = "dispatcher: load: moved unreadable state file " + path + " aside to ";
  std::string aside;
  for (const std::string& line : dispatcher.Log()) {
    if (line.rfind(prefix, 0) == 0) aside = line.substr(prefix.size());
  }
  ASSERT_EQ(aside.rfind(path + ".corrupt-", 0), 0u) << dispatcher.child().Stderr();
  EXPECT_EQ(test_support::ReadFile(aside), R"({"slots":)");
  // It starts empty and saves anew beside the kept copy.
  dispatcher.Deliver(CommentEvent(61, "/claude go"));
  EXPECT_NE(test_support::ReadFile(path).find(R"("assigned_issue": 61)"), std::string::npos);
  EXPECT_EQ(test_support::ReadFile(aside), R"({"slots":)");
}

}  // namespace
