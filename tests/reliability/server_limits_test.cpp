// The dispatcher's server against clients that hold connections: a body
// that trickles in, a keep-alive connection left idle, a connection that
// says nothing are cut after their time-outs, and at the descriptor limit
// the connections it has are served and accepting goes on once some close.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::TryCall;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::WaitUntil;
using test_support::RawHttpClient;

using namespace std::chrono_literals;

using ServerLimitsTest = service_test::ServiceTest;

// One keep-alive request on `client`, and the status line of its reply.
std::string KeepAliveCall(RawHttpClient& client, const std::string& target) {
  if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  const std::optional<service_test::RawReply> reply = client.ReadReply(false, 10s);
  return reply ? reply->status_line : "";
}

TEST_F(ServerLimitsTest, DispatcherCutsSlowAndIdleClientsAndServesOthers) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {},
            {{"ORVANE_DISPATCHER_READ_TIMEOUT_MS", "600"},
             {"ORVANE_DISPATCHER_IDLE_TIMEOUT_MS", "600"}});
  const int port = dispatcher.port();

  RawHttpClient silent(port);
  RawHttpClient idle(port);
  RawHttpClient trickling(port);
  ASSERT_TRUE(silent.connected()) << silent.error();
  ASSERT_TRUE(idle.connected()) << idle.error();
  ASSERT_TRUE(trickling.connected()) << trickling.error();
  EXPECT_EQ(KeepAliveCall(idle, "/healthz"), "HTTP/1.1 200 OK");
  ASSERT_TRUE(trickling.Send(
      "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{"));

  // A body byte now and then never buys more time than the read limit.
  bool trickling_open = true;
  for (int i = 0; i < 100 && trickling_open; ++i) {
    std::this_thread::sleep_for(100ms);
    trickling.Send(" ");
    trickling_open = trickling.StillOpen();
    const auto healthz = TryCall(port, "GET", "/healthz", "", 5s);
    ASSERT_TRUE(healthz.has_value()) << i;
    EXPECT_EQ(healthz->status, 200);
  }
  EXPECT_FALSE(trickling_open);
  EXPECT_TRUE(WaitUntil([&] { return !silent.StillOpen(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !idle.StillOpen(); }, 10s));
  EXPECT_EQ(dispatcher.Call("GET", "/slots").status, 200);
}

TEST_F(ServerLimitsTest, DispatcherAtTheDescriptorLimitServesAndAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's check of an object's dynamic type can need a descriptor of its
  // own; with none left it reports Boost's error categories as invalid.
  GTEST_SKIP() << "the sanitizer runtime cannot work with every descriptor taken";
#endif
  FakeSlot slot("slot-1");
  service_test::ProcessOptions options = Options();
  options.max_open_files = 64;
  DispatcherProcess dispatcher(0, RunArgs(0, {slot.flag()}), options);
  ASSERT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
  const int port = dispatcher.port();

  RawHttpClient kept(port);
  ASSERT_TRUE(kept.connected()) << kept.error();
  EXPECT_EQ(KeepAliveCall(kept, "/healthz"), "HTTP/1.1 200 OK");
  // More connections than descriptors: the rest wait in the backlog.
  std::vector<std::unique_ptr<RawHttpClient>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<RawHttpClient>(port));
  ASSERT_TRUE(WaitUntil(
      [&] { return dispatcher.child().Stderr().find("too many open files") != std::string::npos; },
      10s))
      << dispatcher.child().Stderr();

  EXPECT_EQ(KeepAliveCall(kept, "/healthz"), "HTTP/1.1 200 OK");
  crowd.clear();
  const auto fresh = TryCall(port, "GET", "/healthz", "", 10s);
  ASSERT_TRUE(fresh.has_value()) << dispatcher.child().Stderr();
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(dispatcher.Stop(), 0);
}

}  // namespace
