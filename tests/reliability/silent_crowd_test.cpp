// A thousand connections from one caller that never send a byte: they are
// cut after the request time-out (30 s), not the longer idle time-out; one
// address holds at most its share of them, the rest closed at once; the
// usual soft limit of 1,024 descriptors is raised to the hard one; and
// another caller is answered throughout. Both services, each as a process.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "crowd_support.h"
#include "reliability_fixture.h"

namespace {

using reliability::ClosedByPeer;
using reliability::ConnectFrom;
using reliability::TryCall;
using service_test::DispatcherProcess;
using service_test::FakePeer;
using service_test::FakeSlot;
using test_support::ChildProcess;

using namespace std::chrono_literals;

constexpr int kCrowd = 1000;
constexpr int kPerAddress = 512;
constexpr auto kRequestTimeout = 30s;

// The soft and hard limits on open files of `pid`, from /proc.
std::pair<long, long> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = -1, hard = -1;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {-1, -1};
}

class Crowd {
 public:
  explicit Crowd(int port) {
    for (int i = 0; i < kCrowd; ++i) {
      const int fd = ConnectFrom("127.0.0.2", port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~Crowd() {
    for (const int fd : fds_) close(fd);
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// What both services must show, given the port and pid of one started with
// a soft limit of 1,024 descriptors.
void ExpectTheCrowdCutAndOthersServed(int port, pid_t pid) {
  const auto [soft, hard] = OpenFileLimits(pid);
  EXPECT_EQ(soft, hard) << "the soft limit on descriptors was not raised";
  EXPECT_GT(soft, 1024);

  const auto started = std::chrono::steady_clock::now();
  Crowd crowd(port);
  ASSERT_EQ(static_cast<int>(crowd.fds().size()), kCrowd);
  // Generous: with every descriptor held by the crowd, it never answers.
  const auto healthz = TryCall(port, "GET", "/healthz", "", 1s);
  ASSERT_TRUE(healthz.has_value());
  EXPECT_EQ(healthz->status, 200);
  // Beyond its share, the address's connections are closed as they come.
  EXPECT_TRUE(service_test::WaitUntil(
      [&] { return ClosedByPeer(crowd.fds()) >= kCrowd - kPerAddress; }, 10s));
  EXPECT_LE(ClosedByPeer(crowd.fds()), kCrowd - kPerAddress + 10);

  // The rest go at the request time-out, with a few seconds for the sweep.
  const bool all_closed = service_test::WaitUntil(
      [&] { return ClosedByPeer(crowd.fds()) == kCrowd; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout + 5s -
                                                            (std::chrono::steady_clock::now() -
                                                             started)));
  EXPECT_TRUE(all_closed) << ClosedByPeer(crowd.fds()) << " of " << kCrowd << " closed";
  // Not merely by dropping everyone: the held ones lasted most of the time.
  EXPECT_GT(std::chrono::steady_clock::now() - started, kRequestTimeout - 5s);
  const auto after = TryCall(port, "GET", "/healthz", "", 1s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

using SilentCrowdTest = service_test::ServiceTest;

TEST_F(SilentCrowdTest, DispatcherCutsSilentConnectionsAndServesOthers) {
  FakeSlot slot("slot-1");
  test_support::ProcessOptions options = Options();
  options.soft_open_files = 1024;
  DispatcherProcess dispatcher(0, RunArgs(0, {slot.flag()}), options);
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  ExpectTheCrowdCutAndOthersServed(dispatcher.port(), dispatcher.child().pid());
  EXPECT_EQ(dispatcher.Stop(), 0);
}

TEST_F(SilentCrowdTest, WakeupListenerCutsSilentConnectionsAndServesOthers) {
  FakePeer relay({"/register"});
  test_support::ProcessOptions options;
  options.soft_open_files = 1024;
  ChildProcess listener(
      test_support::OrvaneArgv(
          {"agent", "wakeup", "--all", "--port", "0", "--url", "U", "--relay", relay.url()}),
      options);
  const int port = listener.WaitForPrintedPort("wakeup listener ready on :").value_or(0);
  ASSERT_NE(port, 0) << listener.Stderr();
  ASSERT_TRUE(service_test::WaitUntil(
      [&] { return TryCall(port, "GET", "/healthz", "", 1s).has_value(); }));
  ExpectTheCrowdCutAndOthersServed(port, listener.pid());
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

}  // namespace
