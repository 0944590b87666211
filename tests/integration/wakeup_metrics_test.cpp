// A listener's /metrics, from a real `agent wakeup`: checked by promtool,
// its values against the notifications the test sent, a log that cannot
// be written, and who may read it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_peer.h"
#include "support/local_call.h"
#include "support/metrics_check.h"
#include "support/netns.h"

namespace {

using test_support::CallLocal;
using test_support::ChildProcess;
using test_support::FakePeer;
using test_support::OrvaneArgv;
using test_support::ParseMetrics;

// The text printed just before the port number. Start() waits for it, which both tells the port
// and shows that the listener is up.
constexpr char kListenerReady[] = "wakeup listener ready on :";

// ParseMetrics keys its map by the series as written, labels included, so "dispatch" becomes
// `orvane_wakeup_messages_total{event="dispatch"}`.
std::string Messages(const std::string& event) {
  return R"(orvane_wakeup_messages_total{event=")" + event + "\"}";
}

// Each test calls Start() before it makes a call, since port_ is 0 until then. relay_ is declared
// before listener_ and so is destroyed after it: the relay outlasts the ChildProcess that was
// given its URL.
class WakeupMetricsTest : public ::testing::Test {
 protected:
  // A listener on a port the kernel picks, its WAKEUP lines on `stdout_fd`
  // (-1: a file of the test's).
  void Start(int stdout_fd = -1) {
    listener_ = std::make_unique<ChildProcess>(
        OrvaneArgv({"agent", "wakeup", "--all", "--slot", "s", "--port", "0", "--url", "U",
                    "--relay", relay_.url(), "--dispatcher-url", "", "--log-file", ""}),
        test_support::ProcessOptions{.stdout_fd = stdout_fd});
    // 0 stands for "no port was printed"; a listener never ends up on port 0, so the check below
    // can tell the two apart and show the child's stderr.
    port_ = listener_->WaitForPrintedPort(kListenerReady).value_or(0);
    ASSERT_NE(port_, 0) << listener_->Stderr();
  }

  // Fetches the metrics, has promtool check the format where it is installed, and returns the
  // values by series. The raw text stays in body_ for failure messages and text searches.
  std::map<std::string, double> Scrape() {
    const net::HttpResponse reply = CallLocal(port_, "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (const std::optional<std::string> promtool = test_support::PromtoolPath()) {
      EXPECT_EQ(test_support::PromtoolProblems(*promtool, reply.body), "") << reply.body;
    }
    body_ = reply.body;
    return ParseMetrics(reply.body);
  }

  FakePeer relay_{{"/register"}};
  std::unique_ptr<ChildProcess> listener_;
  int port_ = 0;
  std::string body_;
};

TEST_F(WakeupMetricsTest, CountsMessagesByEventAndWhatPendingHolds) {
  Start();
  // Seven notifications: two dispatch and one each of stop, broadcast and action_run. The text
  // that is not JSON and the unknown event `made-up` both count as "other", which makes that 2.
  const std::vector<std::string> bodies = {
      R"({"event":"dispatch","issue":1})",  R"({"event":"dispatch","issue":2})",
      R"({"event":"stop","issue":1})",      R"({"event":"broadcast","message":"hi"})",
      R"({"event":"action_run","status":"failure"})", "not json at all",
      R"({"event":"made-up"})"};
  std::size_t bytes = 0;
  for (const std::string& body : bodies) {
    EXPECT_EQ(CallLocal(port_, "POST", "/wakeup", body).status, 200);
    bytes += body.size();
  }
  std::map<std::string, double> metrics = Scrape();
  EXPECT_EQ(metrics[Messages("dispatch")], 2) << body_;
  EXPECT_EQ(metrics[Messages("stop")], 1);
  EXPECT_EQ(metrics[Messages("broadcast")], 1);
  EXPECT_EQ(metrics[Messages("action_run")], 1);
  EXPECT_EQ(metrics[Messages("other")], 2);
  EXPECT_EQ(metrics[Messages("ci_failure")], 0);
  EXPECT_EQ(metrics["orvane_wakeup_pending_messages"], 7);
  // The sum of the body sizes as sent, with nothing added per message.
  EXPECT_EQ(metrics["orvane_wakeup_pending_bytes"], bytes);
  EXPECT_EQ(metrics["orvane_wakeup_pending_dropped_total"], 0);
  EXPECT_EQ(metrics["orvane_wakeup_log_write_failures_total"], 0);
  EXPECT_EQ(metrics["orvane_wakeup_log_dropped_lines_total"], 0);
  EXPECT_EQ(metrics[R"(orvane_wakeup_ci_reports_total{outcome="ok"})"], 0);
  EXPECT_NE(body_.find("orvane_build_info{version=\""), std::string::npos);
  // Only lower bounds, as the real figures vary: more than 1 MiB (1 << 20 bytes) of memory and at
  // least three open descriptors.
  EXPECT_GT(metrics["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(metrics["process_open_fds"], 2);

  // Taking the list empties it; what was received stays counted.
  EXPECT_EQ(CallLocal(port_, "GET", "/pending").status, 200);
  metrics = Scrape();
  EXPECT_EQ(metrics["orvane_wakeup_pending_messages"], 0);
  EXPECT_EQ(metrics["orvane_wakeup_pending_bytes"], 0);
  EXPECT_EQ(metrics[Messages("dispatch")], 2);
  // Every line reached the log.
  const std::string log = listener_->Stdout();
  // One line for each notification; the scrapes and the GET of /pending add none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 7) << log;

  for (const std::string method : {"HEAD", "POST"}) {
    EXPECT_EQ(CallLocal(port_, method, "/metrics").status, 405) << method;
  }
  // Comes last so that the value checks have all run before the test is marked as skipped.
  if (!test_support::PromtoolPath()) {
    GTEST_SKIP() << "the values were checked, the format not: promtool (Debian package "
                    "prometheus) is not installed; scripts/setup.sh --test installs it";
  }
}

// A log whose writes fail (a full device) counts the failures; the
// notifications are still kept for /pending.
TEST_F(WakeupMetricsTest, FailedLogWritesAreCounted) {
  // On Linux every write to /dev/full fails with ENOSPC. O_CLOEXEC keeps this descriptor itself
  // from leaking into the child, which gets the device as its stdout through Start().
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  Start(full);
  close(full);
  EXPECT_EQ(CallLocal(port_, "POST", "/wakeup", R"({"event":"dispatch"})").status, 200);
  std::map<std::string, double> metrics;
  // The failure need not be counted yet when the POST is answered, so the metrics are polled every
  // 20 ms for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    metrics = ParseMetrics(CallLocal(port_, "GET", "/metrics").body);
    if (metrics["orvane_wakeup_log_write_failures_total"] >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // The loop stops at 1 or more, while this demands exactly 1: one notification is one failed
  // write, not several.
  EXPECT_EQ(metrics["orvane_wakeup_log_write_failures_total"], 1);
  EXPECT_EQ(metrics["orvane_wakeup_pending_messages"], 1);
}

TEST_F(WakeupMetricsTest, OtherHostsAreRefused) {
  std::string why_not;
  const std::unique_ptr<test_support::NetNamespace> ns = test_support::NetNamespace::Create(why_not);
  // Checked before Start(), so no listener is launched when the test cannot run.
  if (!ns) GTEST_SKIP() << "no network namespace for a caller from another host: " << why_not;
  Start();
  test_support::PlainReply reply;
  // Only the call runs inside the namespace. It goes to the host's address there rather than to
  // loopback, so the listener sees a caller from elsewhere and must refuse what Scrape() is
  // allowed to read.
  ns->Run([&] { reply = test_support::PlainHttpCall(ns->host_address(), port_, "GET", "/metrics"); });
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "forbidden\n");
}

}  // namespace
