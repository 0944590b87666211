// A relay that refuses connections or hangs, met by `dispatcher run` and
// `agent wakeup` at start and at stop. At start a refusal is fatal and a
// hang is waited out up to the registration time-out, then fatal too; at
// stop both are warnings, the hang bounded, and the exit status stays 0.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::HttpReply;
using reliability::ScriptedPeer;
using reliability::TryCall;
using service_test::ChildProcess;
using service_test::DispatcherProcess;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::UnusedPort;
using service_test::WaitUntil;

using namespace std::chrono_literals;

using RelayFaultTest = service_test::ServiceTest;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every listener here reports for slot-1, the name the stop tests look for in the "notified
// dispatcher" line. Port 0 lets the process pick its port, so a test that has to call the listener
// before its ready line appears passes a fixed one.
std::vector<std::string> WakeupArgs(int port, const std::string& relay,
                                    const std::string& dispatcher) {
  return {"agent", "wakeup", "--all",     "--slot",         "slot-1",  "--port",
          std::to_string(port), "--url", "U", "--log-file", "", "--relay", relay,
          "--dispatcher-url", dispatcher};
}

TEST_F(RelayFaultTest, DispatcherStartFailsOnARefusingRelayAndWaitsOutAHangingOne) {
  FakeSlot slot("slot-1");
  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string refused = closed.url();
  // The port is chosen up front because the second half probes it while the dispatcher is still
  // blocked and has announced nothing. Both runs can use it, as the first has exited before the
  // second starts.
  const int port = UnusedPort();
  const auto run = test_support::RunOrvane(RunArgs(port, {slot.flag()}, {"--relay", refused}),
                                           Options());
  EXPECT_EQ(run.exit_code, 1);
  // The leading newline makes the message begin a line of its own, after at least one earlier line
  // of output.
  const std::string message = "\nregistering with relay: Post \"" + refused + "/register\": ";
  EXPECT_TRUE(Contains(run.err, message)) << run.err;
  EXPECT_TRUE(Contains(run.err, "connection refused\n")) << run.err;
  EXPECT_FALSE(Contains(run.err, "listening on")) << run.err;

  // A relay that holds the registration holds the start: nothing is served
  // until it answers, and then everything is.
  ScriptedPeer relay;
  relay.Set("/register", {"", /*hold=*/true});
  DispatcherProcess dispatcher(port, RunArgs(port, {slot.flag()}, {"--relay", relay.url()}),
                               Options());
  // Once the relay holds the request, the process is known to be inside its registration. Without
  // this wait the checks below could pass merely because it was still starting up.
  ASSERT_TRUE(WaitUntil([&] { return relay.held() == 1; }));
  std::this_thread::sleep_for(500ms);  // time enough to start serving if it wrongly would
  EXPECT_FALSE(TryCall(port, "GET", "/healthz", "", 1s).has_value());
  EXPECT_FALSE(Contains(dispatcher.child().Stderr(), "listening")) << dispatcher.child().Stderr();
  // The script changes before the dispatcher is stopped, so the removal sent by Stop() gets a 200
  // instead of being held like the registration was.
  relay.Set("/register", {HttpReply(200, "")});
  relay.Release();
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  EXPECT_EQ(dispatcher.Stop(), 0);
  EXPECT_EQ(relay.requests().size(), 2u);  // the registration and its removal
}

TEST_F(RelayFaultTest, DispatcherStopOutlivesARefusingRelay) {
  FakeSlot slot("slot-1");
  // Held by pointer so that the relay can be destroyed halfway through the test; the URL is copied
  // first because the expected message needs it afterwards.
  auto relay = std::make_unique<FakePeer>(std::vector<std::string>{"/register"});
  const std::string url = relay->url();
  DispatcherProcess dispatcher(0, RunArgs(0, {slot.flag()}, {"--relay", url}), Options());
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  // The relay goes away only after WaitReady(), so the registration has succeeded and the removal
  // is the one call that meets a closed port.
  relay.reset();
  EXPECT_EQ(dispatcher.Stop(), 0);
  const std::vector<std::string> log = dispatcher.Log();
  const auto at = std::find(log.begin(), log.end(), "dispatcher: shutting down...");
  // Both iterators are checked before at[1] is read. Looking at exactly the next entry also pins
  // the order: the warning directly follows the shutdown line.
  ASSERT_TRUE(at != log.end() && at + 1 != log.end()) << dispatcher.child().Stderr();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the reason
  // that follows is checked separately.
  EXPECT_EQ(at[1].rfind("dispatcher: deregister failed: Delete \"" + url + "/register\": ", 0), 0u)
      << dispatcher.child().Stderr();
  EXPECT_TRUE(Contains(at[1], "connection refused"));
}

TEST_F(RelayFaultTest, DispatcherStopOutlivesAHangingRelay) {
  FakeSlot slot("slot-1");
  ScriptedPeer relay;
  relay.Set("/register", {HttpReply(200, "")});
  DispatcherProcess dispatcher(0, RunArgs(0, {slot.flag()}, {"--relay", relay.url()}), Options());
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  // The hold is set after the dispatcher is ready, so it catches the removal and not the
  // registration. It is never released, so the exit has to come from the dispatcher's own bound.
  relay.Set("/register", {"", /*hold=*/true});
  // The signal is sent directly, not through Stop(), so that the wait can have its own 20 s limit.
  dispatcher.child().Signal(SIGTERM);
  // The removal is given up after its bound; the exit does not wait longer.
  EXPECT_EQ(dispatcher.child().Wait(20s), 0) << dispatcher.child().Stderr();
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: shutting down..."));
  const std::string err = dispatcher.child().Stderr();
  EXPECT_TRUE(Contains(err, " dispatcher: deregister failed: Delete \"" + relay.url() +
                                "/register\": "))
      << err;
}

TEST_F(RelayFaultTest, WakeupStartFailsOnARefusingRelayAndWaitsOutAHangingOne) {
  FakePeer dispatcher({"/slot/free"});
  const test_support::LoopbackSocket closed(test_support::LoopbackSocket::Mode::kRefusing);
  const std::string refused = closed.url();
  const int port = UnusedPort();
  const auto run = test_support::RunOrvane(WakeupArgs(port, refused, dispatcher.url()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(Contains(run.err, "\nregistering with relay: Post \"" + refused + "/register\": "))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "connection refused\n")) << run.err;
  EXPECT_FALSE(Contains(run.err, "ready on")) << run.err;

  ScriptedPeer relay;
  relay.Set("/register", {"", /*hold=*/true});
  ChildProcess listener(test_support::OrvaneArgv(WakeupArgs(port, relay.url(), dispatcher.url())));
  // As in the dispatcher's test, the held registration shows that the listener got that far, so
  // silence on the port means it is waiting and not merely slow to start.
  ASSERT_TRUE(WaitUntil([&] { return relay.held() == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(TryCall(port, "GET", "/healthz", "", 1s).has_value());
  relay.Set("/register", {HttpReply(200, "")});
  relay.Release();
  ASSERT_TRUE(listener.WaitForStderr("wakeup listener ready on :" + std::to_string(port)))
      << listener.Stderr();
  // The post is repeated until it gets a 200, so a short gap between the ready line and the first
  // served request does not fail the test.
  ASSERT_TRUE(WaitUntil([&] {
    const auto reply = TryCall(port, "POST", "/wakeup", R"({"event":"x"})", 2s);
    return reply && reply->status == 200;
  }));
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0) << listener.Stderr();
  // This peer stood as dispatcher for both runs. One request in total means that the clean stop
  // gave the slot back and the failed start sent nothing.
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

// At exit a refusing or hanging relay costs a warning; the slot is still
// handed back to the dispatcher and the status stays 0.
TEST_F(RelayFaultTest, WakeupStopOutlivesARefusingRelay) {
  FakePeer dispatcher({"/slot/free"});
  auto relay = std::make_unique<FakePeer>(std::vector<std::string>{"/register"});
  const std::string url = relay->url();
  ChildProcess listener(test_support::OrvaneArgv(WakeupArgs(0, url, dispatcher.url())));
  // The port itself is not needed; the ready line is awaited because it shows that the
  // registration is over before the relay is taken away.
  ASSERT_TRUE(listener.WaitForPrintedPort("wakeup listener ready on :")) << listener.Stderr();
  relay.reset();
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  const std::string err = listener.Stderr();
  EXPECT_TRUE(Contains(err, "shutting down...\nwarning: deregister failed: Delete \"" + url +
                                "/register\": "))
      << err;
  // Matching across the line break proves the order: the slot is handed back right after the
  // failed removal, so the failure does not cut the shutdown short.
  EXPECT_TRUE(Contains(err, "connection refused\nnotified dispatcher: slot=slot-1 free\n")) << err;
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

TEST_F(RelayFaultTest, WakeupStopOutlivesAHangingRelay) {
  FakePeer dispatcher({"/slot/free"});
  ScriptedPeer relay;
  relay.Set("/register", {HttpReply(200, "")});
  ChildProcess listener(test_support::OrvaneArgv(WakeupArgs(0, relay.url(), dispatcher.url())));
  ASSERT_TRUE(listener.WaitForPrintedPort("wakeup listener ready on :")) << listener.Stderr();
  relay.Set("/register", {"", /*hold=*/true});
  listener.Signal(SIGTERM);
  ASSERT_EQ(listener.Wait(20s), 0) << listener.Stderr();
  const std::string err = listener.Stderr();
  EXPECT_TRUE(Contains(err, "shutting down...\nwarning: deregister failed: Delete \"" +
                                relay.url() + "/register\": "))
      << err;
  // The reason given for the hang is left open here, so this match requires only that the notice
  // starts its own line.
  EXPECT_TRUE(Contains(err, "\nnotified dispatcher: slot=slot-1 free\n")) << err;
  EXPECT_EQ(dispatcher.requests().size(), 1u);
}

// A relay that never answers the registration fails the start once the
// registration time-out (shortened here) has passed, with nothing served.
TEST_F(RelayFaultTest, StartFailsWhenTheRelayNeverAnswers) {
  FakeSlot slot("slot-1");
  FakePeer dispatcher_peer({"/slot/free"});
  ScriptedPeer relay;
  relay.Set("/register", {"", /*hold=*/true});
  // One case per command, both against the same relay, which holds every registration and is never
  // released. Only the time-out can end either run.
  const std::vector<std::string> commands[] = {
      RunArgs(0, {slot.flag()}, {"--relay", relay.url()}),
      WakeupArgs(0, relay.url(), dispatcher_peer.url()),
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const auto run =
        test_support::RunOrvane(args, Options({{"ORVANE_REGISTER_TIMEOUT_MS", "300"}}));
    EXPECT_EQ(run.exit_code, 1);
    // The text stops before the elapsed time, which varies from run to run.
    const std::string message = "registering with relay: Post \"" + relay.url() +
                                "/register\": Operation timed out after ";
    EXPECT_TRUE(Contains(run.err, message)) << run.err;
    EXPECT_FALSE(Contains(run.err, "listening") || Contains(run.err, "ready on")) << run.err;
  }
  // One registration from each of the two commands: neither tried again, and neither sent a
  // removal for a registration that never went through.
  EXPECT_EQ(relay.requests().size(), 2u);
}

}  // namespace
