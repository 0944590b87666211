// `dispatcher broadcast`: the client side of /broadcast, against a running
// dispatcher and against a stand-in that answers what the test says.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

using service_test::DispatcherProcess;
using service_test::ExpectFailure;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::ProcessResult;
using service_test::UnusedPort;

class BroadcastCommandTest : public service_test::ServiceTest {
 protected:
  // Puts the test's flags after the port. With no flags the command still sends, using its
  // defaults.
  ProcessResult Broadcast(int port, std::vector<std::string> flags) {
    std::vector<std::string> args = {"dispatcher", "broadcast", "--dispatcher-port",
                                     std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    return test_support::RunOrvane(args, Options());
  }
};

TEST_F(BroadcastCommandTest, EverySlotGetsTheMessage) {
  FakeSlot one("slot-1");
  FakeSlot two("slot-2");
  DispatcherProcess& dispatcher = Start({one.flag(), two.flag()});
  const struct {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--message", "hi"}, R"({"event":"broadcast","message":"hi"})"},
      {{"--event", "restart"}, R"({"event":"restart","message":""})"},
      {{"--message", "brew reinstall x && orvane agent wakeup <args>", "positional"},
       R"({"event":"broadcast","message":"brew reinstall x \u0026\u0026 orvane agent wakeup \u003cargs\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult run = Broadcast(dispatcher.port(), c.flags);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"failed\":0,\"sent\":2}\n");
    EXPECT_EQ(run.err, "");
    // The slots keep their messages from run to run, so the latest is compared here. The totals
    // after the loop show that each run sent exactly one to each slot.
    EXPECT_EQ(one.messages().back(), c.message);
    EXPECT_EQ(two.messages().back(), c.message);
  }
  EXPECT_EQ(one.messages().size(), 3u);
  EXPECT_EQ(two.messages().size(), 3u);
}

TEST_F(BroadcastCommandTest, ReplyDecidesTheOutcome) {
  // 200 and 299 succeed and 300 does not. Space around the reply is trimmed on both paths, and
  // success adds one newline, so an empty body prints "\n". A reply with "failed":1 still exits
  // with success, because the status alone decides.
  const struct {
    int status;
    std::string body;
    std::string out;    // printed on success
    std::string error;  // empty: success
  } cases[] = {
      {200, "  {\"failed\":1,\"sent\":0}\n\n", "{\"failed\":1,\"sent\":0}\n", ""},
      {299, "odd", "odd\n", ""},
      {200, "", "\n", ""},
      {400, "invalid JSON\n", "", "dispatcher returned HTTP 400: invalid JSON"},
      {403, "forbidden\n", "", "dispatcher returned HTTP 403: forbidden"},
      {500, "", "", "dispatcher returned HTTP 500: "},
      {300, " moved ", "", "dispatcher returned HTTP 300: moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakePeer dispatcher({"/broadcast"});
    dispatcher.SetReply("/broadcast", c.status, c.body);
    const ProcessResult run = Broadcast(dispatcher.port(), {});
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, "");
    } else {
      ExpectFailure(run, c.error);
    }
    const auto requests = dispatcher.requests();
    // Exactly one request, also after a 500 or a 300: the command does not try again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/broadcast");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"event":"broadcast","message":""})");
  }
}

TEST_F(BroadcastCommandTest, NoDispatcherListening) {
  const int port = UnusedPort();
  const ProcessResult run = Broadcast(port, {"--message", "hi"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // The text after the prefix is the system's own connection error, so it is left out of the
  // comparison.
  const std::string prefix =
      "Error: posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(port) +
      "/broadcast\": ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
}

}  // namespace
