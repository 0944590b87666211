// Clients that take connections and say nothing, or send a request head a
// byte at a time, do not keep the dispatcher or a wakeup listener from
// answering everyone else, cost no thread each, and leave nothing behind
// once they go.
#include <signal.h>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::Figures;
using reliability::ProcessFigures;
using reliability::SlowClients;
using reliability::TryCall;
using service_test::ChildProcess;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::WaitUntil;

using namespace std::chrono_literals;

constexpr int kSilent = 300;
constexpr int kTrickling = 30;
// A bound on an answer that only a stalled server would miss.
constexpr auto kAnswerLimit = 5s;

int Status(int port, const std::string& method, const std::string& target,
           const std::string& body = "") {
  const auto reply = TryCall(port, method, target, body, kAnswerLimit);
  return reply ? reply->status : 0;
}

using SlowClientTest = service_test::ServiceTest;

TEST_F(SlowClientTest, DispatcherServesOthersWhileSlowClientsHoldConnections) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  const int port = dispatcher.port();
  const pid_t pid = dispatcher.child().pid();
  // One round first, so that the connections kept for reuse (to the slot,
  // to Forgejo) count as idle.
  EXPECT_EQ(Status(port, "POST", "/wakeup", CommentEvent(1, "/claude go")), 200);
  EXPECT_EQ(Status(port, "POST", "/slot/free", R"({"slot":"slot-1"})"), 200);
  const ProcessFigures idle = Figures(pid);
  {
    SlowClients slow(port, kSilent, kTrickling);
    ASSERT_EQ(slow.connected(), kSilent + kTrickling);
    for (int64_t issue = 2; issue <= 6; ++issue) {
      SCOPED_TRACE(issue);
      EXPECT_EQ(Status(port, "GET", "/healthz"), 200);
      EXPECT_EQ(Status(port, "POST", "/wakeup", CommentEvent(issue, "/claude go")), 200);
      EXPECT_EQ(Status(port, "GET", "/slots"), 200);
      EXPECT_EQ(Status(port, "POST", "/slot/free", R"({"slot":"slot-1"})"), 200);
      std::this_thread::sleep_for(200ms);  // while more bytes trickle in
    }
    EXPECT_EQ(slot.messages().size(), 6u);
    EXPECT_GT(slow.trickled(), kTrickling * 10);
    // Held connections wait on the I/O threads, not on threads of their own;
    // they are really held (a connection or two of the calls above may be
    // closing still).
    EXPECT_LE(Figures(pid).threads, idle.threads + 8);
    EXPECT_GE(Figures(pid).fds, idle.fds + kSilent + kTrickling - 2);
  }
  // Gone clients leave no connection behind.
  EXPECT_TRUE(WaitUntil([&] { return Figures(pid).fds <= idle.fds + 2; }, 10s))
      << Figures(pid) << " idle " << idle;
}

TEST_F(SlowClientTest, WakeupListenerServesOthersWhileSlowClientsHoldConnections) {
  FakePeer relay({"/register"});
  ChildProcess listener(test_support::OrvaneArgv(
      {"agent", "wakeup", "--all", "--port", "0", "--url", "U", "--relay", relay.url()}));
  const int port = listener.WaitForPrintedPort("wakeup listener ready on :").value_or(0);
  ASSERT_NE(port, 0) << listener.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return TryCall(port, "GET", "/healthz", "", 1s).has_value(); }));
  const pid_t pid = listener.pid();
  const ProcessFigures idle = Figures(pid);
  {
    SlowClients slow(port, kSilent, kTrickling);
    ASSERT_EQ(slow.connected(), kSilent + kTrickling);
    for (int n = 1; n <= 5; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Status(port, "POST", "/wakeup", "{\"n\":" + std::to_string(n) + "}"), 200);
      const auto pending = TryCall(port, "GET", "/pending", "", kAnswerLimit);
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(pending->body, "[{\"n\":" + std::to_string(n) + "}]\n");
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(slow.trickled(), kTrickling * 10);
    // One more thread at most: the log's writer, started by the first line.
    EXPECT_LE(Figures(pid).threads, idle.threads + 1);
    EXPECT_GE(Figures(pid).fds, idle.fds + kSilent + kTrickling - 2);
  }
  EXPECT_TRUE(WaitUntil([&] { return Figures(pid).fds <= idle.fds; }, 10s))
      << Figures(pid) << " idle " << idle;
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_EQ(listener.Stdout(), "WAKEUP {\"n\":1}\nWAKEUP {\"n\":2}\nWAKEUP {\"n\":3}\n"
                               "WAKEUP {\"n\":4}\nWAKEUP {\"n\":5}\n");
}

}  // namespace
