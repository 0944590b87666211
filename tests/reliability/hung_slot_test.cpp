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
