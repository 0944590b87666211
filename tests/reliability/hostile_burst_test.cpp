// Bursts meant to exhaust `dispatcher run`: more waiting event handlers
// than it gives threads to, and bodies built to blow up when parsed. It answers
// what it cannot take and keeps its memory.
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::Figures;
using reliability::HttpReply;
using reliability::ProcessFigures;
using reliability::ScriptedPeer;
using reliability::TryCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::WaitUntil;

using namespace std::chrono_literals;

using HostileBurstTest = service_test::ServiceTest;

TEST_F(HostileBurstTest, EventWaitersBeyond64AreToldToComeBackWhileTheOperatorIsServed) {
  // A slot that takes the request and does not answer yet: follow-ups for
  // that issue wait until the slot has it, each holding a handler.
  ScriptedPeer slot;
  slot.Set("/healthz", {HttpReply(200, R"({"slot":"stuck","status":"ok"})" "\n")});
  slot.Set("/wakeup", {"", /*hold=*/true});
  DispatcherProcess& dispatcher = Start({"stuck=" + slot.url()});
  std::thread holder([&] { TryCall(dispatcher.port(), "POST", "/wakeup", CommentEvent(1, "/claude go")); });
  ASSERT_TRUE(WaitUntil([&] { return slot.held() == 1; }, 5s));

  constexpr int kCallers = 100;
  std::atomic<int> busy{0};
  std::atomic<int> answered{0};
  std::atomic<int> other{0};
  std::mutex seen_mu;
  std::string seen;  // the first unexpected reply
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto reply = TryCall(dispatcher.port(), "POST", "/wakeup",
                                 CommentEvent(1, "/claude also " + std::to_string(i)));
      if (reply && reply->status == 503 && reply->body == "busy\n") {
        ++busy;
      } else if (reply && reply->status == 200) {
        ++answered;
      } else {
        if (++other == 1) {
          std::lock_guard lock(seen_mu);
          seen = reply ? ::testing::PrintToString(reply->status) + " " + reply->Header("Retry-After") + " " + reply->body : "no reply";
        }
      }
    });
  }
  // The held /wakeup is one of the 64; 63 callers wait with it.
  EXPECT_TRUE(WaitUntil([&] { return busy.load() == kCallers - 63; }, 20s)) << busy.load();
  EXPECT_EQ(answered.load(), 0);
  // One more, read whole: the refusal says when to come back.
  const service_test::RawReply refused = dispatcher.Call("POST", "/wakeup", CommentEvent(1, "/claude more"));
  EXPECT_EQ(refused.status, 503) << refused;
  EXPECT_EQ(refused.Header("Retry-After"), "1") << refused;
  EXPECT_EQ(refused.body, "busy\n") << refused;
  // The operator's endpoints have a count of their own.
  EXPECT_EQ(dispatcher.Call("GET", "/queue").status, 200);
  EXPECT_EQ(dispatcher.Call("GET", "/slots").status, 200);
  slot.Set("/wakeup", {HttpReply(200, "")});
  slot.Release();
  for (std::thread& caller : callers) caller.join();
  holder.join();
  EXPECT_EQ(busy.load(), kCallers - 63);
  EXPECT_EQ(answered.load(), 63);
  EXPECT_EQ(other.load(), 0) << seen;
  // Once the burst is over, events are taken again.
  EXPECT_EQ(dispatcher.Call("POST", "/wakeup", CommentEvent(2, "/claude go")).status, 200);
}

TEST_F(HostileBurstTest, DeeplyNestedBodiesDoNotTakeTheMemory) {
  DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"});
  const pid_t pid = dispatcher.child().pid();
  const ProcessFigures fresh = Figures(pid);
  std::atomic<long> peak_kib{fresh.rss_kib};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done.load()) {
      peak_kib.store(std::max(peak_kib.load(), Figures(pid).rss_kib));
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::string body(1 << 20, '[');
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i) {
      senders.emplace_back([&] {
        const auto reply = TryCall(dispatcher.port(), "POST", "/slot/free", body);
        EXPECT_TRUE(reply && reply->status == 400) << (reply ? reply->status : -1);
      });
    }
    for (std::thread& sender : senders) sender.join();
  }
  done.store(true);
  watch.join();
  const ProcessFigures after = Figures(pid);
  std::cout << "dispatcher: fresh " << fresh << "; peak rss " << peak_kib.load() << " KiB; after "
            << after << "\n";
  // Unbounded, these bodies took more than a gigabyte. Sixteen kept bodies
  // and their threads fit well within this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_kib.load(), fresh.rss_kib + 160 * 1024);
  EXPECT_LT(after.rss_kib, fresh.rss_kib + 160 * 1024);
#endif
  EXPECT_EQ(dispatcher.Call("GET", "/healthz").status, 200);
}

}  // namespace
