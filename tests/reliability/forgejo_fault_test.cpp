// A Forgejo that refuses, fails or hangs when the dispatcher acknowledges a
// decision: the decision stands, the failed comment is logged, and the
// dispatcher goes on serving.
#include <gtest/gtest.h>

#include "reliability_fixture.h"
#include "support/loopback_socket.h"

namespace {

using reliability::HttpReply;
using reliability::ScriptedPeer;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::RawReply;
using service_test::Since;
using service_test::WaitUntil;

using namespace std::chrono_literals;

using ForgejoFaultTest = service_test::ServiceTest;

std::string CommentsURL(const std::string& base, int64_t issue) {
  return base + "/api/v1/repos/ambrel/orvane/issues/" + std::to_string(issue) + "/comments";
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ForgejoFaultTest, RefusedOrFailedCommentsLeaveEveryDecisionStanding) {
  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string refused = closed.url();
  const struct {
    std::string what;
    std::string forgejo;  // base URL, "" for the stand-in answering 500
    std::string failure;  // how a failed comment on issue %d is reported
  } cases[] = {
      {"refused", refused, "Post \"" + refused + "/api/v1/repos/ambrel/orvane/issues/%d/comments\": "},
      {"server error", "", "Forgejo returned HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int64_t issue = 1; issue <= 2; ++issue) {
      forgejo_.SetReply("/api/v1/repos/ambrel/orvane/issues/" + std::to_string(issue) + "/comments",
                        500, " boom\n");
    }
    const auto failure = [&](int64_t issue) {
      std::string text = c.failure;
      const std::size_t at = text.find("%d");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(issue));
      return text;
    };
    FakeSlot slot("slot-1");
    std::vector<std::string> extra;
    if (!c.forgejo.empty()) extra = {"--forgejo-url", c.forgejo};
    DispatcherProcess& dispatcher = Start({slot.flag()}, extra);

    dispatcher.Deliver(CommentEvent(1, "/claude one"));
    dispatcher.Deliver(CommentEvent(2, "/claude two"));
    ASSERT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
    ASSERT_TRUE(dispatcher.WaitForLog(
        "dispatcher: queue drain: assigned issue=2 repo=ambrel/orvane to slot=slot-1"));
    ASSERT_TRUE(WaitUntil([&] {
      return Has(dispatcher.child().Stderr(), "dispatcher: post queue-drain ack failed: ");
    }));
    dispatcher.Deliver(CommentEvent(2, "/claude stop"));

    const std::vector<std::string> log = dispatcher.Log();
    const std::vector<std::string> expected = {
        "dispatcher: assigned issue=1 repo=ambrel/orvane to slot=slot-1",
        "dispatcher: post ack comment failed: " + failure(1),
        "dispatcher: queued issue=2 repo=ambrel/orvane (queue len=1)",
        "dispatcher: post queued-ack comment failed: " + failure(2),
        "dispatcher: slot slot-1 marked free",
        "dispatcher: queue drain: assigned issue=2 repo=ambrel/orvane to slot=slot-1",
        "dispatcher: post queue-drain ack failed: " + failure(2),
        "dispatcher: slot slot-1 marked free after stop",
        "dispatcher: post stop-ack comment failed: " + failure(2),
    };
    // The lines after the start-up ones, each beginning as expected.
    const std::vector<std::string> tail = Since(log, log.size() - expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(tail[i].rfind(expected[i], 0), 0u) << tail[i] << "\n" << dispatcher.child().Stderr();
    }
    EXPECT_EQ(slot.messages().size(), 3u);  // two dispatches and the stop
    EXPECT_EQ(dispatcher.Call("GET", "/healthz").status, 200);
    EXPECT_TRUE(Has(dispatcher.Call("GET", "/slots").body, R"("status":"free")"));
    EXPECT_EQ(dispatcher.Call("GET", "/queue").body, "[]\n");
  }
}

// A comment that never gets an answer holds only its own request, for the
// commenter's 10-second bound; the assignment is visible at once and the
// dispatcher keeps answering meanwhile.
TEST_F(ForgejoFaultTest, HangingCommentsHoldOnlyTheirOwnRequests) {
  ScriptedPeer forgejo;
  for (int64_t issue : {1, 2}) {
    forgejo.Set("/api/v1/repos/ambrel/orvane/issues/" + std::to_string(issue) + "/comments",
                {"", /*hold=*/true});
  }
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--forgejo-url", forgejo.url()});
  std::thread first([&] { dispatcher.Deliver(CommentEvent(1, "/claude one")); });
  ASSERT_TRUE(WaitUntil([&] { return forgejo.held() == 1; }));
  std::thread second([&] { dispatcher.Deliver(CommentEvent(2, "/claude two")); });
  ASSERT_TRUE(WaitUntil([&] { return forgejo.held() == 2; }));
  // Both decisions are made, saved in memory and listed while their
  // comments hang.
  const RawReply slots = dispatcher.Call("GET", "/slots");
  EXPECT_TRUE(Has(slots.body, R"("status":"busy","assigned_issue":1,)")) << slots;
  EXPECT_TRUE(Has(dispatcher.Call("GET", "/queue").body, R"("issue":2,)"));
  EXPECT_EQ(dispatcher.Call("GET", "/healthz").status, 200);
  first.join();
  second.join();
  const std::string err = dispatcher.child().Stderr();
  EXPECT_TRUE(Has(err, " dispatcher: post ack comment failed: Post \"" +
                           CommentsURL(forgejo.url(), 1) + "\": "))
      << err;
  EXPECT_TRUE(Has(err, " dispatcher: post queued-ack comment failed: Post \"" +
                           CommentsURL(forgejo.url(), 2) + "\": "))
      << err;
  EXPECT_EQ(slot.messages().size(), 1u);
}

}  // namespace
