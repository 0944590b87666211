// The dispatcher's server against clients that hold connections: a body
// that trickles in, a keep-alive connection left idle, a connection that
// says nothing are cut after their time-outs, and at the descriptor limit
// the connections it has are served and accepting goes on once some close.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::ConnectLoopback;
using reliability::TryCall;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::UnusedPort;
using service_test::WaitUntil;

using namespace std::chrono_literals;

using ServerLimitsTest = service_test::ServiceTest;

bool Send(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads what is there without waiting; false once the peer has closed.
bool StillOpen(int fd, std::string* read_text = nullptr) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (read_text != nullptr) read_text->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// One keep-alive request on `fd`, and its whole reply.
std::string KeepAliveCall(int fd, const std::string& target) {
  if (!Send(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  std::string text;
  WaitUntil([&] {
    StillOpen(fd, &text);
    return text.find("\r\n\r\n") != std::string::npos;
  }, 10s);
  return text;
}

TEST_F(ServerLimitsTest, DispatcherCutsSlowAndIdleClientsAndServesOthers) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {},
            {{"ORVANE_DISPATCHER_READ_TIMEOUT_MS", "600"},
             {"ORVANE_DISPATCHER_IDLE_TIMEOUT_MS", "600"}});
  const int port = dispatcher.port();

  const int silent = ConnectLoopback(port);
  const int idle = ConnectLoopback(port);
  const int trickling = ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickling, 0);
  EXPECT_NE(KeepAliveCall(idle, "/healthz").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  ASSERT_TRUE(Send(trickling,
                   "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{"));

  // A body byte now and then never buys more time than the read limit.
  bool trickling_open = true;
  for (int i = 0; i < 100 && trickling_open; ++i) {
    std::this_thread::sleep_for(100ms);
    Send(trickling, " ");
    trickling_open = StillOpen(trickling);
    const auto healthz = TryCall(port, "GET", "/healthz", "", 5s);
    ASSERT_TRUE(healthz.has_value()) << i;
    EXPECT_EQ(healthz->status, 200);
  }
  EXPECT_FALSE(trickling_open);
  EXPECT_TRUE(WaitUntil([&] { return !StillOpen(silent); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !StillOpen(idle); }, 10s));
  for (const int fd : {silent, idle, trickling}) close(fd);
  EXPECT_EQ(dispatcher.Call("GET", "/slots").status, 200);
}

TEST_F(ServerLimitsTest, DispatcherAtTheDescriptorLimitServesAndAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's check of an object's dynamic type can need a descriptor of its
  // own; with none left it reports Boost's error categories as invalid.
  GTEST_SKIP() << "the sanitizer runtime cannot work with every descriptor taken";
#endif
  FakeSlot slot("slot-1");
  const int port = UnusedPort();
  service_test::ProcessOptions options = Options();
  options.max_open_files = 64;
  DispatcherProcess dispatcher(port, RunArgs(port, {slot.flag()}), options);
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();

  const int kept = ConnectLoopback(port);
  ASSERT_GE(kept, 0);
  EXPECT_NE(KeepAliveCall(kept, "/healthz").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // More connections than descriptors: the rest wait in the backlog.
  std::vector<int> crowd;
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return dispatcher.child().Stderr().find("too many open files") != std::string::npos; },
      10s))
      << dispatcher.child().Stderr();

  EXPECT_NE(KeepAliveCall(kept, "/healthz").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  for (const int fd : crowd) close(fd);
  const auto fresh = TryCall(port, "GET", "/healthz", "", 10s);
  ASSERT_TRUE(fresh.has_value()) << dispatcher.child().Stderr();
  EXPECT_EQ(fresh->status, 200);
  close(kept);
  EXPECT_EQ(dispatcher.Stop(), 0);
}

}  // namespace
