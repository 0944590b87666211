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

namespace {

using reliability::StderrPipe;
using reliability::TryCall;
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

}  // namespace
