// A standard error that nobody reads (a terminal paused with Ctrl-S, a
// stuck log shipper at the other end of a pipe) costs log lines, never
// answers or the exit: lines beyond what the queue holds are dropped and
// counted, one warning says so once the output is read again, and SIGTERM
// still ends the process in time.
#include <signal.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "crowd_support.h"
#include "reliability_fixture.h"
#include "support/netns.h"

namespace {

using reliability::PostWakeupFrom;
using reliability::StderrPipe;
using reliability::TryCall;
using service_test::FakePeer;
using service_test::FakeSlot;
using test_support::ChildProcess;
using test_support::RawHttpClient;

using namespace std::chrono_literals;

constexpr int kEvents = 10000;

// An event the dispatcher answers with one log line and nothing else.
std::string LoggedEvent(int n) {
  const std::string body = R"({"event":"probe-)" + std::to_string(n) + R"("})";
  return "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bytes waiting in the pipe: a full one holds its whole page.
int Unread(int fd) {
  int bytes = 0;
  ioctl(fd, FIONREAD, &bytes);
  return bytes;
}

using StalledStderrTest = service_test::ServiceTest;

TEST_F(StalledStderrTest, DispatcherAnswersAndEndsWhileNobodyReadsItsStandardError) {
  FakeSlot slot("slot-1");
  StderrPipe err;
  test_support::ProcessOptions options = Options();
  options.stderr_fd = err.write_end();
  ChildProcess dispatcher(test_support::OrvaneArgv(RunArgs(0, {slot.flag()})), options);
  err.CloseWriteEnd();
  std::optional<int> port;
  for (int i = 0; i < 1000 && !port; ++i) {
    std::this_thread::sleep_for(10ms);
    err.ReadAvailable();
    port = test_support::PrintedPort(err.text(), "dispatcher: listening on :");
  }
  ASSERT_TRUE(port.has_value()) << err.text();

  // From here on nobody reads: the page fills with the first few lines.
  RawHttpClient events(*port);
  ASSERT_TRUE(events.connected()) << events.error();
  int answered = 0;
  for (int n = 0; n < kEvents; ++n) {
    if (!events.Send(LoggedEvent(n))) break;
    const std::optional<test_support::RawReply> reply = events.ReadReply(false, 10s);
    if (!reply || reply->status != 200) break;
    ++answered;
    if (n % 1000 == 999) {
      // Generous: a dispatcher stuck on its standard error never answers.
      const auto healthz = TryCall(*port, "GET", "/healthz", "", 1s);
      ASSERT_TRUE(healthz.has_value()) << "after " << n + 1 << " events";
      EXPECT_EQ(healthz->status, 200);
    }
  }
  EXPECT_EQ(answered, kEvents);
  EXPECT_GE(Unread(err.read_end()), 4000) << "the pipe never filled";

  // Read again, the output gets what was queued and one count of the rest.
  ASSERT_TRUE(err.ReadUntil(" log lines were dropped\n", 10s)) << err.text().substr(0, 2000);
  const std::size_t warning = err.text().find("warning: standard error was not read; ");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_EQ(err.text().find("warning: standard error was not read; ", warning + 1),
            std::string::npos);
  EXPECT_NE(err.text().find("dispatcher: ignoring event type \"probe-0\""), std::string::npos);

  // Unread again, and full: SIGTERM still ends it, well within its time.
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(events.Send(LoggedEvent(n)));
    ASSERT_TRUE(events.ReadReply(false, 10s).has_value());
  }
  const auto stopped = std::chrono::steady_clock::now();
  dispatcher.Signal(SIGTERM);
  EXPECT_EQ(dispatcher.Wait(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
}

// A listener under --wakeup-allow names each refused caller on standard
// error; a thousand callers from as many addresses (from a network
// namespace of the test's own) with nobody reading neither hold up its
// answers nor keep SIGTERM from ending it, and every line arrives once the
// output is read.
TEST(StalledStderrListenerTest, RefusedCallersFromManyAddressesCostNoAnswers) {
  std::string why_not;
  const std::unique_ptr<test_support::NetNamespace> ns =
      test_support::NetNamespace::Create(why_not);
  if (!ns) GTEST_SKIP() << "no network namespace for callers from other hosts: " << why_not;
  const std::vector<std::string> callers = ns->AddCallerAddresses(1200, why_not);
  ASSERT_EQ(callers.size(), 1200u) << why_not;

  FakePeer relay({"/register"});
  StderrPipe err;
  test_support::ProcessOptions options;
  options.stderr_fd = err.write_end();
  ChildProcess listener(test_support::OrvaneArgv({"agent", "wakeup", "--all", "--port", "0",
                                                  "--url", "U", "--relay", relay.url(),
                                                  "--wakeup-allow", "192.0.2.0/24"}),
                        options);
  err.CloseWriteEnd();
  std::optional<int> port;
  for (int i = 0; i < 1000 && !port; ++i) {
    std::this_thread::sleep_for(10ms);
    err.ReadAvailable();
    port = test_support::PrintedPort(err.text(), "wakeup listener ready on :");
  }
  ASSERT_TRUE(port.has_value()) << err.text();

  // Nobody reads: a page of refusals fills the pipe.
  const auto refuse = [&](std::size_t from, std::size_t to) {
    int refused = 0;
    ns->Run([&] {
      for (std::size_t i = from; i < to; ++i) {
        // A listener stuck on its standard error answers nobody: stop at once.
        if (PostWakeupFrom(callers[i], ns->host_address(), *port) != 403) break;
        ++refused;
        if (i % 200 == 199) {
          // Health checks are open to other hosts.
          const std::optional<test_support::RawReply> healthz = test_support::RawHttpCall(
              *port, "GET", "/healthz", "", {.address = ns->host_address(), .wait = 1s});
          EXPECT_TRUE(healthz.has_value()) << "after " << i + 1 << " callers";
        }
      }
    });
    return refused;
  };
  EXPECT_EQ(refuse(0, 1000), 1000);
  EXPECT_GE(Unread(err.read_end()), 4000) << "the pipe never filled";

  // Read again: one line per caller, none lost (the queue holds them).
  ASSERT_TRUE(err.ReadUntil("refused /wakeup from " + callers[999] + " (not in --wakeup-allow)\n",
                            10s));
  for (std::size_t i = 0; i < 1000; i += 111) {
    EXPECT_NE(err.text().find("refused /wakeup from " + callers[i] + " (not"), std::string::npos)
        << callers[i];
  }

  // Unread and full again: SIGTERM still ends it in time.
  EXPECT_EQ(refuse(1000, 1200), 200);
  const auto stopped = std::chrono::steady_clock::now();
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
}

}  // namespace
