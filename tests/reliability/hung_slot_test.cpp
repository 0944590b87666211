// `dispatcher run --slot-backoff` with one hung slot of four: the hung slot
// costs one slot call time-out, and later requests go to the others
// without trying it again. /slots shows nothing of the back-off.
#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::ScriptedPeer;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::WaitUntil;

using HungSlotTest = service_test::ServiceTest;

// The slot the log says took `issue`, "" when none did.
std::string AssignedTo(DispatcherProcess& dispatcher, int64_t issue) {
  const std::string assigned = "assigned issue=" + std::to_string(issue) + " repo=ambrel/orvane to slot=";
  for (const std::string& line : dispatcher.Log()) {
    const std::size_t at = line.find(assigned);
    if (at != std::string::npos) return line.substr(at + assigned.size());
  }
  return "";
}

TEST_F(HungSlotTest, WithSlotBackoffAHungSlotCostsOneTimeOut) {
  ScriptedPeer hung;
  hung.Set("/healthz", {"", /*hold=*/true});
  std::vector<std::unique_ptr<FakeSlot>> good;
  std::vector<std::string> slots = {"slot-h=" + hung.url()};
  for (const char* name : {"slot-a", "slot-b", "slot-c"}) {
    good.push_back(std::make_unique<FakeSlot>(name));
    good.back()->peer().SetReply("/healthz", 503, "");
    slots.push_back(good.back()->flag());
  }
  DispatcherProcess& dispatcher = Start(slots, {"--slot-backoff", "30s"});

  // Every slot fails the first request, the hung one by its time-out.
  dispatcher.Deliver(CommentEvent(1, "/claude go"));
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: slot slot-h backed off for 30s"))
      << dispatcher.child().Stderr();
  const std::string slots_before = dispatcher.Call("GET", "/slots").body;
  for (auto& slot : good) {
    slot->peer().SetReply("/healthz", 200, "");
    EXPECT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":")" + slot->name() + "\"}").status,
              200);
  }
  // The queued request goes out once a slot is back; then that slot too.
  ASSERT_TRUE(WaitUntil([&] { return !AssignedTo(dispatcher, 1).empty(); }))
      << dispatcher.child().Stderr();
  EXPECT_EQ(dispatcher.Call("POST", "/slot/free",
                            R"({"slot":")" + AssignedTo(dispatcher, 1) + "\"}").status,
            200);

  for (int64_t issue = 2; issue <= 13; ++issue) {
    SCOPED_TRACE(issue);
    dispatcher.Deliver(CommentEvent(issue, "/claude go"));
    const std::string slot = AssignedTo(dispatcher, issue);
    EXPECT_TRUE(slot == "slot-a" || slot == "slot-b" || slot == "slot-c") << slot;
    EXPECT_EQ(dispatcher.Call("POST", "/slot/free", R"({"slot":")" + slot + "\"}").status, 200);
  }
  EXPECT_EQ(hung.requests().size(), 1u);
  // The listing has the same form as without the back-off.
  EXPECT_EQ(slots_before.find("backoff"), std::string::npos);
  EXPECT_NE(slots_before.find(R"("slot-h":{"Config":{"Name":"slot-h")"), std::string::npos)
      << slots_before;
  EXPECT_EQ(dispatcher.Stop(), 0);
}

}  // namespace

namespace {

// Without the back-off, one slot that never answers holds only the
// request it was offered: with 80 comments in flight, the agents' releases
// and the listings answer while the hung call still waits.
TEST_F(HungSlotTest, AHungSlotDoesNotHoldUpReleasesOrListings) {
  ScriptedPeer hung;
  hung.Set("/healthz", {"", /*hold=*/true});
  FakeSlot good("slot-g");
  DispatcherProcess& dispatcher = Start({"slot-h=" + hung.url(), good.flag()});

  std::vector<std::thread> comments;
  // Ends the hung call and waits for every comment, however the test ends.
  struct Finish {
    ScriptedPeer& hung;
    std::vector<std::thread>& comments;
    ~Finish() {
      hung.Release();
      for (std::thread& comment : comments) comment.join();
    }
  } finish{hung, comments};
  for (int64_t issue = 1; issue <= 80; ++issue) {
    comments.emplace_back([&, issue] {
      // As the relay does, a delivery told to come back comes back.
      for (int attempt = 0; attempt < 100; ++attempt) {
        const auto reply = reliability::TryCall(dispatcher.port(), "POST", "/wakeup",
                                                CommentEvent(issue, "/claude go"));
        if (!reply || reply->status != 503) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return hung.held() == 1 && good.messages().size() == 1; }))
      << dispatcher.child().Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    const std::string slots = dispatcher.Call("GET", "/slots").body;
    return slots.find(R"("queue_length":78,)") != std::string::npos;
  })) << dispatcher.Call("GET", "/slots").body;

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto start = std::chrono::steady_clock::now();
    const service_test::RawReply freed =
        dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-g"})");
    const auto freed_after = std::chrono::steady_clock::now() - start;
    const service_test::RawReply slots = dispatcher.Call("GET", "/slots");
    const auto listed_after = std::chrono::steady_clock::now() - start - freed_after;
    EXPECT_EQ(freed.status, 200) << freed;
    EXPECT_EQ(slots.status, 200) << slots;
    // Generous bounds: what matters is that they did not wait for the
    // 5-second slot call, which is still under way.
    EXPECT_LT(freed_after, std::chrono::seconds(1));
    EXPECT_LT(listed_after, std::chrono::seconds(1));
    EXPECT_EQ(hung.held(), 1);
    // The freed slot takes the oldest waiting request at once.
    EXPECT_TRUE(WaitUntil([&] { return good.messages().size() == static_cast<std::size_t>(round) + 2; }))
        << dispatcher.child().Stderr();
  }
}

}  // namespace
