// The whole path of a /claude comment with real processes: the relay
// delivers the comment event to `dispatcher run`, which hands the work to
// one of two `agent wakeup` listeners (a WAKEUP line in its log file),
// queues what no slot can take, and hands it on when `agent done` or a stop
// frees a slot.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/fan_out_relay.h"
#include "service_fixture.h"

namespace {

using service_test::ChildProcess;
using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::ExpectJson;
using test_support::FanOutRelay;
using service_test::kStopping;
using service_test::PickedUp;
using service_test::ProcessResult;
using service_test::Queued;
using service_test::RawCall;
using service_test::RawReply;
using service_test::StopMessage;
using service_test::UnusedPort;
using service_test::WaitUntil;
using test_support::ReadFile;

struct Listener {
  std::string name;
  int port;
  std::string log;
  std::unique_ptr<ChildProcess> process;
};

class EndToEndTest : public service_test::ServiceTest {
 protected:
  // Starts a listener for slot `name` that reports to the dispatcher on
  // `dispatcher_port`, and waits until it answers with its name.
  Listener StartListener(const std::string& name, int dispatcher_port) {
    Listener listener{name, 0, work_.path() + "/" + name + ".log", nullptr};
    listener.process = std::make_unique<ChildProcess>(
        test_support::OrvaneArgv(
            {"agent", "wakeup", "--all", "--slot", name, "--port", "0", "--log-file",
             listener.log, "--relay", relay.url(), "--dispatcher-url",
             "http://127.0.0.1:" + std::to_string(dispatcher_port), "--events", "dispatch,stop"}),
        Options());
    const std::optional<int> port =
        listener.process->WaitForPrintedPort("wakeup listener ready on :");
    EXPECT_TRUE(port.has_value()) << listener.process->Stderr();
    listener.port = port.value_or(0);
    EXPECT_EQ(RawCall(listener.port, "GET", "/healthz").body,
              R"({"slot":")" + name + R"(","status":"ok"})" "\n");
    return listener;
  }

  // Hands `event` to the relay for delivery to everyone registered.
  void Publish(const std::string& event) {
    const RawReply reply = RawCall(relay.port(), "POST", "/events", event);
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.body, "delivered=3");
  }

  static bool WaitForFile(const std::string& path, const std::string& text) {
    return WaitUntil([&] { return ReadFile(path) == text; });
  }

  FanOutRelay relay;
};

std::string Line(const std::string& message) { return "WAKEUP " + message + "\n"; }

std::string Entry(int64_t issue, const std::string& title, const std::string& intent) {
  return R"({"evt":{"event":"issue_comment","repo":"ambrel/orvane","issue":)" +
         std::to_string(issue) + R"(,"title":")" + title +
         R"(","user":"someone","comment":"/claude )" + intent + R"("},"intent":")" + intent +
         "\"}";
}

TEST_F(EndToEndTest, CommentsBecomeWorkForSlots) {
  const int port = UnusedPort();
  Listener one = StartListener("slot-1", port);
  Listener two = StartListener("slot-2", port);
  const std::vector<std::string> args = RunArgs(port, {"slot-1=http://127.0.0.1:" + std::to_string(one.port),
                        "slot-2=http://127.0.0.1:" + std::to_string(two.port)},
                 {"--relay", relay.url()});
  DispatcherProcess dispatcher(port, args, Options());
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  const std::string self = SelfURL(dispatcher);
  ASSERT_EQ(relay.registered().size(), 3u);
  EXPECT_EQ(relay.registered()[2], self + "/wakeup");

  // The first request goes to exactly one slot and is acknowledged.
  Publish(CommentEvent(101, "/claude fix the login page", "Login broken"));
  const std::string first = DispatchMessage(self, "fix the login page", 101, "Login broken");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(one.log) == Line(first) || ReadFile(two.log) == Line(first);
  })) << ReadFile(one.log) << ReadFile(two.log);
  Listener& a = ReadFile(one.log).empty() ? two : one;
  Listener& b = &a == &one ? two : one;
  EXPECT_EQ(ReadFile(b.log), "");

  // The second takes the other slot; then both are busy and requests wait.
  Publish(CommentEvent(102, "/claude write the docs", "Docs"));
  const std::string second = DispatchMessage(self, "write the docs", 102, "Docs");
  EXPECT_TRUE(WaitForFile(b.log, Line(second))) << ReadFile(b.log);
  Publish(CommentEvent(103, "/claude add retries", "Retries"));
  Publish(CommentEvent(104, "/claude bump deps", "Deps"));
  ExpectJson(dispatcher.Call("GET", "/queue"),
             "[" + Entry(103, "Retries", "add retries") + "," + Entry(104, "Deps", "bump deps") +
                 "]\n");
  EXPECT_EQ(Comments(), (std::vector<std::string>{
                            CommentCall(101, PickedUp(a.name, "fix the login page")),
                            CommentCall(102, PickedUp(b.name, "write the docs")),
                            CommentCall(103, Queued()), CommentCall(104, Queued())}));

  // The agent in the first slot is done: the oldest waiting request is its
  // next piece of work.
  const ProcessResult done = test_support::RunOrvane(
      {"agent", "done", "--slot", a.name, "--dispatcher-url",
       "http://127.0.0.1:" + std::to_string(port)},
      Options());
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + a.name + " marked free\n");
  EXPECT_TRUE(WaitForFile(a.log, Line(first) + Line(DispatchMessage(self, "add retries", 103,
                                                                     "Retries"))))
      << ReadFile(a.log);
  ASSERT_TRUE(WaitForComments(5));
  EXPECT_EQ(Comments().back(), CommentCall(103, PickedUp(a.name, "add retries")));
  ExpectJson(dispatcher.Call("GET", "/queue"), "[" + Entry(104, "Deps", "bump deps") + "]\n");

  // Stopping the second slot's issue tells its agent, and the freed slot
  // takes the last waiting request.
  Publish(CommentEvent(102, "/claude stop", "Docs"));
  EXPECT_TRUE(WaitForFile(b.log, Line(second) + Line(StopMessage(102)) +
                                     Line(DispatchMessage(self, "bump deps", 104, "Deps"))))
      << ReadFile(b.log);
  ASSERT_TRUE(WaitForComments(7));
  std::vector<std::string> last = {Comments()[5], Comments()[6]};
  std::sort(last.begin(), last.end());
  std::vector<std::string> expected = {CommentCall(102, kStopping),
                                       CommentCall(104, PickedUp(b.name, "bump deps"))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(last, expected);
  ExpectJson(dispatcher.Call("GET", "/queue"), "[]\n");

  // Listeners leaving free their slots; everyone deregisters.
  for (Listener* listener : {&one, &two}) {
    listener->process->Signal(SIGTERM);
    EXPECT_EQ(listener->process->Wait(), 0) << listener->process->Stderr();
  }
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot slot-1 marked free"));
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot slot-2 marked free"));
  EXPECT_EQ(dispatcher.Call("GET", "/slots").body.find("busy"), std::string::npos);
  EXPECT_EQ(dispatcher.Stop(), 0) << dispatcher.child().Stderr();
  EXPECT_EQ(relay.registered(), std::vector<std::string>{});
  EXPECT_EQ(relay.registrations().size(), 6u);

  // The dispatcher's own account of it, in order.
  const std::vector<std::string> log = dispatcher.Log();
  const std::vector<std::string> milestones = {
      "dispatcher: assigned issue=101 repo=ambrel/orvane to slot=" + a.name,
      "dispatcher: assigned issue=102 repo=ambrel/orvane to slot=" + b.name,
      "dispatcher: queued issue=103 repo=ambrel/orvane (queue len=1)",
      "dispatcher: queued issue=104 repo=ambrel/orvane (queue len=2)",
      "dispatcher: slot " + a.name + " marked free",
      "dispatcher: queue drain: assigned issue=103 repo=ambrel/orvane to slot=" + a.name,
      "dispatcher: slot " + b.name + " marked free after stop",
      "dispatcher: queue drain: assigned issue=104 repo=ambrel/orvane to slot=" + b.name,
      "dispatcher: shutting down...",
  };
  auto at = log.begin();
  for (const std::string& milestone : milestones) {
    at = std::find(at, log.end(), milestone);
    EXPECT_NE(at, log.end()) << "missing or out of order: " << milestone << "\n"
                             << dispatcher.child().Stderr();
  }
}

}  // namespace
