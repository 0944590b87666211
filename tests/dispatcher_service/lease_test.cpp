// Leases on busy slots, with `dispatcher run` as a process and stand-in
// slots: a slot that stops answering as itself loses its issue after the
// lease and is offered nothing until it answers again; a slow one keeps it;
// an issue taken back three times is given up; the agent's late report
// changes nothing; a restart keeps the lease's clock; long work is pointed
// out once. Lengths are shortened through the flags.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/metrics_check.h"

namespace {

using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::ExpectFailure;
using service_test::FakeSlot;
using service_test::PickedUp;
using service_test::Queued;
using service_test::Since;
using service_test::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::ProcessResult;
using test_support::TempDir;

using LeaseTest = service_test::ServiceTest;

std::string BackInQueue(const std::string& slot, const std::string& after) {
  return "**" + slot + "** stopped answering for " + after + "; your request is back in the queue.";
}

template <typename T>
std::size_t Count(const std::vector<T>& all, const T& wanted) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), wanted));
}

std::size_t HealthChecks(const FakeSlot& slot, std::size_t mark) {
  return Count(slot.calls(mark), std::string("GET /healthz"));
}

std::string Healthy(const std::string& slot) { return R"({"slot":")" + slot + R"(","status":"ok"})" "\n"; }

// `agent done` for `slot` against `dispatcher`, naming `issue`.
ProcessResult Done(DispatcherProcess& dispatcher, const std::string& slot, int64_t issue) {
  return test_support::RunOrvane({"agent", "done", "--slot", slot, "--issue", std::to_string(issue),
                                  "--dispatcher-url",
                                  "http://127.0.0.1:" + std::to_string(dispatcher.port())});
}

std::string SlotsBody(DispatcherProcess& dispatcher) { return dispatcher.Call("GET", "/slots").body; }

// How a busy slot's listener stops answering as itself.
enum class Silence { kEnds, kFails, kAnswersAsAnother };

class ReclaimTest : public LeaseTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(ReclaimTest, ASilentSlotLosesItsIssueOnceToTheSlotThatAnswers) {
  auto one = std::make_unique<FakeSlot>("orvane-slot-1");
  auto two = std::make_unique<FakeSlot>("orvane-slot-2");
  DispatcherProcess& dispatcher = Start({one->flag(), two->flag()}, {"--reclaim-after", "1s"});
  dispatcher.Deliver(CommentEvent(7, "/claude fix it", "Broken"));
  ASSERT_TRUE(WaitUntil([&] { return one->messages().size() + two->messages().size() == 1; }));
  std::unique_ptr<FakeSlot>& silent = one->messages().empty() ? two : one;
  FakeSlot& other = one->messages().empty() ? *one : *two;
  const std::string name = silent->name();
  const std::string self = SelfURL(dispatcher);

  const auto silenced = steady_clock::now();
  switch (GetParam()) {
    case Silence::kEnds:
      silent.reset();
      break;
    case Silence::kFails:
      silent->peer().SetReply("/healthz", 503, "restarting");
      break;
    case Silence::kAnswersAsAnother:
      silent->peer().SetReply("/healthz", 200, Healthy("orvane-slot-9"));
      break;
  }
  const std::string reclaimed = CommentCall(7, BackInQueue(name, "1s"));
  ASSERT_TRUE(WaitUntil([&] { return Count(Comments(), reclaimed) == 1; }, seconds(10)))
      << dispatcher.child().Stderr();
  // Not before the lease has run out (less the one check interval by which
  // the last answer may precede the silence).
  EXPECT_GE(steady_clock::now() - silenced, milliseconds(750));
  ASSERT_TRUE(WaitUntil([&] { return other.messages().size() == 1; })) << dispatcher.child().Stderr();
  EXPECT_EQ(other.messages()[0], DispatchMessage(self, "fix it", 7, "Broken"));
  ASSERT_TRUE(WaitForComments(3));
  EXPECT_EQ(Comments(), (std::vector<std::string>{CommentCall(7, PickedUp(name, "fix it")), reclaimed,
                                                  CommentCall(7, PickedUp(other.name(), "fix it"))}));
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot " + name +
                                    " stopped answering for 1s; issue=7 repo=ambrel/orvane is back in "
                                    "the queue"));

  // The agent's late report is refused and changes nothing.
  const std::string slots = SlotsBody(dispatcher);
  EXPECT_NE(slots.find(R"({"Config":{"Name":")" + other.name() +
                       R"(","URL":")" + other.url() + R"("},"status":"busy","assigned_issue":7,)"),
            std::string::npos)
      << slots;
  const ProcessResult late = Done(dispatcher, name, 7);
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("notifying dispatcher: HTTP 409: slot " + name +
                          " stopped answering; issue 7 was taken from it\n"),
            std::string::npos)
      << late.err;
  EXPECT_EQ(SlotsBody(dispatcher), slots);
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");

  // A follow-up goes where the issue is now.
  dispatcher.Deliver(CommentEvent(7, "/claude the docs too", "Broken"));
  EXPECT_EQ(other.messages().back(), DispatchMessage(self, "the docs too", 7, "Broken"));
  EXPECT_EQ(Comments().back(), CommentCall(7, "**" + other.name() + "** received your follow-up: the docs too"));

  // Once: the slot that answers keeps the issue through more lease lengths.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Count(Comments(), reclaimed), 1u);
  EXPECT_EQ(Comments().size(), 4u);
  EXPECT_EQ(SlotsBody(dispatcher), slots);
  EXPECT_EQ(other.messages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Silences, ReclaimTest,
                         ::testing::Values(Silence::kEnds, Silence::kFails, Silence::kAnswersAsAnother),
                         [](const ::testing::TestParamInfo<Silence>& info) {
                           switch (info.param) {
                             case Silence::kEnds: return "ListenerEnds";
                             case Silence::kFails: return "HealthzFails";
                             case Silence::kAnswersAsAnother: return "AnswersAsAnotherSlot";
                           }
                           return "";
                         });

TEST_F(LeaseTest, ASlowListenerWithinTheTimeOutKeepsItsIssue) {
  FakeSlot slot("orvane-slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--reclaim-after", "800ms"});
  dispatcher.Deliver(CommentEvent(3, "/claude slow work"));
  const std::string busy = SlotsBody(dispatcher);
  ASSERT_NE(busy.find(R"("assigned_issue":3,)"), std::string::npos) << busy;
  // Each answer comes well after the lease would have run out, and well
  // within the 5-second time-out of a call to a slot.
  slot.peer().SetDelay("/healthz", milliseconds(1500));
  const std::size_t mark = slot.calls().size();
  ASSERT_TRUE(WaitUntil([&] { return HealthChecks(slot, mark) >= 3; }, seconds(10)));
  EXPECT_EQ(SlotsBody(dispatcher), busy);
  EXPECT_EQ(Comments().size(), 1u);
  for (const std::string& line : dispatcher.Log()) {
    EXPECT_EQ(line.find("stopped answering"), std::string::npos) << line;
  }
}

TEST_F(LeaseTest, AReclaimedSlotIsOfferedNothingUntilItAnswersThenTakesTheQueuedWork) {
  FakeSlot slot("orvane-slot-2");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--reclaim-after", "1s"});
  const std::string self = SelfURL(dispatcher);
  dispatcher.Deliver(CommentEvent(11, "/claude first", "T"));
  dispatcher.Deliver(CommentEvent(12, "/claude second"));  // waits behind it
  slot.peer().SetReply("/healthz", 503, "down");
  ASSERT_TRUE(WaitUntil([&] { return Comments().size() == 3; }, seconds(10)));
  EXPECT_EQ(Comments()[2], CommentCall(11, BackInQueue("orvane-slot-2", "1s")));
  // At the head, in front of the request that waited meanwhile, with its
  // request and the count of times it was taken back.
  const std::string first =
      R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":11,"title":"T","user":"someone","comment":"/claude first"},"intent":"first","queued_at":"AT","reclaims":1})";
  const std::string second =
      R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":12,"user":"someone","comment":"/claude second"},"intent":"second","queued_at":"AT"})";
  EXPECT_EQ(dispatcher.ListedQueue().body, "[" + first + "," + second + "]\n");

  // The slot reads free, yet is offered nothing: while its listener hangs,
  // requests are queued without a call to it, and a follow-up for the
  // taken issue goes to its place in the queue.
  const std::string slots = SlotsBody(dispatcher);
  EXPECT_NE(slots.find(R"("status":"free")"), std::string::npos) << slots;
  slot.peer().SetDelay("/healthz", seconds(2));
  std::size_t mark = slot.calls().size();
  ASSERT_TRUE(WaitUntil([&] { return HealthChecks(slot, mark) == 1; }));  // a check is held
  mark = slot.calls().size();
  dispatcher.Deliver(CommentEvent(13, "/claude third"));
  dispatcher.Deliver(CommentEvent(11, "/claude first, and better", "T"));
  EXPECT_EQ(slot.calls(mark), std::vector<std::string>{});
  EXPECT_EQ(Since(Comments(), 3),
            (std::vector<std::string>{
                CommentCall(13, Queued()),
                CommentCall(11, std::string("Your request is already queued ") + service_test::kEmDash +
                                    " updated the intent to: first, and better")}));
  const std::string updated =
      R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":11,"title":"T","user":"someone","comment":"/claude first, and better"},"intent":"first, and better","queued_at":"AT","reclaims":1})";
  const std::string queue = dispatcher.ListedQueue().body;
  EXPECT_EQ(queue.substr(0, updated.size() + 2), "[" + updated + ",") << queue;

  slot.peer().SetDelay("/healthz", milliseconds(0));
  slot.peer().SetReply("/healthz", 200, Healthy("orvane-slot-2"));
  ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == 2; })) << dispatcher.child().Stderr();
  EXPECT_EQ(slot.messages()[1], DispatchMessage(self, "first, and better", 11, "T"));
  ASSERT_TRUE(WaitForComments(6));
  EXPECT_EQ(Comments()[5], CommentCall(11, PickedUp("orvane-slot-2", "first, and better")));
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot orvane-slot-2 answers again; it may take work"));
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body.find(R"("issue":11,)"), std::string::npos);
}

TEST_F(LeaseTest, AnIssueTakenBackThreeTimesIsGivenUp) {
  FakeSlot slot("orvane-slot-2");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--reclaim-after", "600ms"});
  dispatcher.Deliver(CommentEvent(21, "/claude flaky"));
  const std::string back = CommentCall(21, BackInQueue("orvane-slot-2", "600ms"));
  const std::string given_up = CommentCall(
      21, "**orvane-slot-2** stopped answering for 600ms; this request was given up after 3 tries.");
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    slot.peer().SetReply("/healthz", 503, "down");
    ASSERT_TRUE(WaitUntil([&] { return Comments().size() == 2 * round; }, seconds(10)))
        << dispatcher.child().Stderr();
    EXPECT_EQ(Comments().back(), round < 3 ? back : given_up);
    slot.peer().SetReply("/healthz", 200, Healthy("orvane-slot-2"));
    if (round == 3) break;
    // Back, it takes the request again: the queue's head.
    ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == round + 1; }))
        << dispatcher.child().Stderr();
    EXPECT_EQ(slot.messages().back(), DispatchMessage(SelfURL(dispatcher), "flaky", 21));
  }
  EXPECT_TRUE(dispatcher.WaitForLog(
      "dispatcher: slot orvane-slot-2 stopped answering for 600ms; issue=21 repo=ambrel/orvane was "
      "given up after 3 tries"));
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
  // The slot comes back to nothing.
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot orvane-slot-2 answers again; it may take work"));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(slot.messages().size(), 3u);
  EXPECT_EQ(Comments().size(), 6u);
  // Each time the issue was taken back counts, the last try included; each
  // hand-out waited from the request's first arrival; the slot is up again.
  std::map<std::string, double> metrics =
      test_support::ParseMetrics(dispatcher.Call("GET", "/metrics").body);
  EXPECT_EQ(metrics["orvane_reclaims_total"], 3);
  EXPECT_EQ(metrics["orvane_queue_wait_seconds_count"], 3);
  EXPECT_EQ(metrics[R"(orvane_slot_up{slot="orvane-slot-2"})"], 1);
}

// The time a busy slot was last seen is saved, and a restart goes on from
// it: a slot silent since before the restart gets no fresh lease.
TEST_F(LeaseTest, ARestartKeepsTheLeasesClock) {
  FakeSlot slot("orvane-slot-1");
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  DispatcherProcess& first = Start({slot.flag()}, {"--state-file", path, "--reclaim-after", "1h"});
  first.Deliver(CommentEvent(31, "/claude long job", "Slow"));
  slot.peer().SetReply("/healthz", 503, "gone");
  const auto silenced = steady_clock::now();
  EXPECT_EQ(first.Stop(), std::optional<int>(0));
  const std::string saved = test_support::ReadFile(path);
  EXPECT_NE(saved.find(R"("work": {)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("last_seen": ")"), std::string::npos) << saved;

  // The silence lasts as long as the next dispatcher's lease before it starts.
  std::this_thread::sleep_until(silenced + seconds(3));
  const auto started = steady_clock::now();
  DispatcherProcess& second = Start({slot.flag()}, {"--state-file", path, "--reclaim-after", "3s"});
  const std::string reclaimed = CommentCall(31, BackInQueue("orvane-slot-1", "3s"));
  ASSERT_TRUE(WaitUntil([&] { return Count(Comments(), reclaimed) == 1; }, seconds(10)))
      << second.child().Stderr();
  // A fresh lease could not have run out before this.
  EXPECT_LT(steady_clock::now() - started, seconds(3)) << second.child().Stderr();
  const std::vector<std::string> log = second.Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with(
        "dispatcher: load: restored slot orvane-slot-1 busy (issue=31 repo=ambrel/orvane) though "
        "healthz failed (healthz returned 503); its lease runs from ");
  })) << second.child().Stderr();
  EXPECT_EQ(second.ListedQueue().body,
            R"([{"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":31,"title":"Slow","user":"someone","comment":"/claude long job"},"intent":"long job","queued_at":"AT","reclaims":1}])"
            "\n");
}

TEST_F(LeaseTest, WorkThatRunsLongIsPointedOutOnce) {
  FakeSlot slot("orvane-slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--warn-busy-after", "500ms"});
  dispatcher.Deliver(CommentEvent(41, "/claude big job"));
  const std::string busy = SlotsBody(dispatcher);
  const std::string warning = CommentCall(41, "**orvane-slot-1** has been working on this for 500ms.");
  ASSERT_TRUE(WaitUntil([&] { return Count(Comments(), warning) == 1; })) << dispatcher.child().Stderr();
  EXPECT_TRUE(dispatcher.WaitForLog(
      "dispatcher: slot orvane-slot-1 has been working on issue=41 repo=ambrel/orvane for 500ms"));
  const std::size_t mark = slot.calls().size();
  // Checks go on, and say nothing more; nothing is taken from the slot.
  ASSERT_TRUE(WaitUntil([&] { return HealthChecks(slot, mark) >= 4; }));
  EXPECT_EQ(Comments().size(), 2u);
  EXPECT_EQ(SlotsBody(dispatcher), busy);
  EXPECT_EQ(slot.messages().size(), 1u);
}

TEST_F(LeaseTest, LeaseFlagsAreChecked) {
  const struct {
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {{"--reclaim-tries", "0"}, "--reclaim-tries must be at least 1"},
      {{"--reclaim-after", "-1s"}, "--reclaim-after must not be negative"},
      {{"--warn-busy-after", "-5m"}, "--warn-busy-after must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ExpectFailure(test_support::RunOrvane(RunArgs(0, {"slot-1=http://127.0.0.1:1"}, c.extra), Options()),
                  c.error);
  }
  EXPECT_EQ(relay_.requests().size(), 0u);
}

}  // namespace
