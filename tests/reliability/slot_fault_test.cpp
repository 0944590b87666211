// Slot listeners that go wrong in the middle of an assignment: one that
// hangs past the dispatcher's 5-second bound, one that drops the connection
// half-way through its reply, one that answers something that is not HTTP.
// Each request ends queued and logged, nothing is lost, and the dispatcher
// goes on serving.
#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::HttpReply;
using reliability::ScriptedPeer;
using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::FakeSlot;
using service_test::PickedUp;
using service_test::Queued;
using service_test::RawReply;
using service_test::Since;

using SlotFaultTest = service_test::ServiceTest;

constexpr char kHealthy[] = R"({"slot":"bad","status":"ok"})" "\n";

// True when some line of `log` begins with `prefix`.
bool Logged(const std::vector<std::string>& log, const std::string& prefix) {
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(SlotFaultTest, FailingListenersLeaveRequestsQueuedAndNothingLost) {
  ScriptedPeer bad;
  FakeSlot good("good");
  const std::string healthz_failed = "dispatcher: slot bad identity check failed: healthz "
                                     "unreachable: Get \"" + bad.url() + "/healthz\": ";
  const std::string post_failed =
      "dispatcher: slot bad unreachable: Post \"" + bad.url() + "/wakeup\": ";
  const ScriptedPeer::Script healthy{HttpReply(200, kHealthy)};
  const ScriptedPeer::Script accepted{HttpReply(200, "")};
  const ScriptedPeer::Script hang{"", /*hold=*/true};
  const ScriptedPeer::Script cut{"HTTP/1.1 200 OK\r\nContent-Le"};
  const ScriptedPeer::Script garbage{"SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\n"};
  const struct {
    std::string what;
    ScriptedPeer::Script healthz;
    ScriptedPeer::Script wakeup;
    std::string logged;  // the beginning of the failure's log line
  } cases[] = {
      {"identity check hangs", hang, accepted, healthz_failed},
      {"identity reply cut short", cut, accepted, healthz_failed},
      {"identity reply not HTTP", garbage, accepted, healthz_failed},
      {"dispatch post hangs", healthy, hang, post_failed},
      {"dispatch reply cut short", healthy, cut, post_failed},
      {"dispatch reply not HTTP", healthy, garbage, post_failed},
  };
  int64_t issue = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++issue;
    // A dispatcher of the case's own, so that no drain of an earlier case
    // is still on its way. The good slot takes a first issue while the bad
    // one says it is ill, so the case's request can only try the bad slot.
    bad.Set("/healthz", {HttpReply(503, "ill\n")});
    DispatcherProcess& dispatcher = Start({"bad=" + bad.url(), good.flag()});
    const std::string self = SelfURL(dispatcher);
    dispatcher.Deliver(CommentEvent(1, "/claude first"));
    ASSERT_EQ(good.messages().back(), DispatchMessage(self, "first", 1));

    bad.Set("/healthz", c.healthz);
    bad.Set("/wakeup", c.wakeup);
    const std::size_t log = dispatcher.Log().size();
    const std::size_t comments = Comments().size();
    const std::string intent = "job " + std::to_string(issue);
    dispatcher.Deliver(CommentEvent(issue, "/claude " + intent));

    const std::vector<std::string> added = Since(dispatcher.Log(), log);
    EXPECT_TRUE(Logged(added, c.logged)) << dispatcher.child().Stderr();
    EXPECT_TRUE(Logged(added, "dispatcher: queued issue=" + std::to_string(issue) +
                                  " repo=ambrel/orvane (queue len=1)"))
        << dispatcher.child().Stderr();
    EXPECT_EQ(Since(Comments(), comments), std::vector<std::string>{CommentCall(issue, Queued())});
    EXPECT_NE(dispatcher.Call("GET", "/queue").body.find("\"intent\":\"" + intent + "\""),
              std::string::npos);
    EXPECT_EQ(dispatcher.Call("GET", "/healthz").status, 200);

    // Healed, the slot is handed the waiting request by the drain that a
    // release starts.
    bad.Set("/healthz", healthy);
    bad.Set("/wakeup", accepted);
    ASSERT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":"bad"})").status, 200);
    EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: queue drain: assigned issue=" +
                                      std::to_string(issue) + " repo=ambrel/orvane to slot=bad"))
        << dispatcher.child().Stderr();
    ASSERT_TRUE(WaitForComments(comments + 2));
    EXPECT_EQ(Comments().back(), CommentCall(issue, PickedUp("bad", intent)));
    EXPECT_EQ(bad.requests().back(), "POST /wakeup " + DispatchMessage(self, intent, issue));
    EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
    // The good slot kept its issue through all of it.
    const RawReply slots = dispatcher.Call("GET", "/slots");
    EXPECT_NE(slots.body.find(R"("good":{"Config":{"Name":"good","URL":")" + good.url() +
                              R"("},"status":"busy","assigned_issue":1,)"),
              std::string::npos)
        << slots;
    dispatcher.Stop();
  }
}

// A reply whose status came whole counts as the listener's answer even if
// its body is cut short: the identity check uses what was read, and a
// dispatch post does not read the body at all.
TEST_F(SlotFaultTest, CutBodyAfterAWholeStatusIsAnAnswer) {
  ScriptedPeer bad;
  DispatcherProcess& dispatcher = Start({"bad=" + bad.url()});
  const std::string self = SelfURL(dispatcher);
  const std::string cut_body = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"slot\":\"ba";
  const struct {
    std::string what;
    std::string healthz;
    std::string wakeup;
  } cases[] = {
      {"identity body cut", cut_body, HttpReply(200, "")},
      {"dispatch body cut", HttpReply(200, kHealthy), cut_body},
  };
  int64_t issue = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++issue;
    bad.Set("/healthz", {c.healthz});
    bad.Set("/wakeup", {c.wakeup});
    const std::size_t log = dispatcher.Log().size();
    dispatcher.Deliver(CommentEvent(issue, "/claude go"));
    EXPECT_EQ(Since(dispatcher.Log(), log),
              std::vector<std::string>{"dispatcher: assigned issue=" + std::to_string(issue) +
                                       " repo=ambrel/orvane to slot=bad"});
    EXPECT_EQ(bad.requests().back(), "POST /wakeup " + DispatchMessage(self, "go", issue));
    ASSERT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":"bad"})").status, 200);
  }
}

// With a hanging listener and a good one free, the request ends with the
// good one whichever the walk meets first.
TEST_F(SlotFaultTest, HangingListenerPassesTheRequestToAnotherSlot) {
  ScriptedPeer bad;
  FakeSlot good("good");
  bad.Set("/healthz", {HttpReply(200, kHealthy)});
  bad.Set("/wakeup", {"", /*hold=*/true});
  DispatcherProcess& dispatcher = Start({"bad=" + bad.url(), good.flag()});
  dispatcher.Deliver(CommentEvent(30, "/claude go"));
  EXPECT_EQ(good.messages(), std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "go", 30)});
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: assigned issue=30 repo=ambrel/orvane to slot=good"));
  EXPECT_EQ(Comments(), std::vector<std::string>{CommentCall(30, PickedUp("good", "go"))});
  EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
}

}  // namespace
