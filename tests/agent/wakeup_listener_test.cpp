#include "agent/wakeup_listener.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

PendingList Pending(const std::vector<std::string>& bodies) {
  PendingList list;
  for (const std::string& body : bodies) list.Add(body);
  return list;
}

TEST(PendingReplyTest, CompactsJsonAndQuotesTheRest) {
  EXPECT_EQ(pendingReplyBody({}), "[]\n");
  EXPECT_EQ(pendingReplyBody(Pending({" {\"event\" : \"dispatch\", \"t\":\"<b>\"}", "[1, 2]"})),
            "[{\"event\":\"dispatch\",\"t\":\"\\u003cb\\u003e\"},[1,2]]\n");
  // Nothing taken from the list may be lost: text that is not JSON comes back
  // as a JSON string.
  EXPECT_EQ(pendingReplyBody(Pending({"not json\n", "", "{\"a\":1}", ""})),
            "[\"not json\\n\",\"\",{\"a\":1},\"\"]\n");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(PendingListTest, KeepsEveryBodyInOrderAcrossBlocks) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; ++i) bodies.push_back(std::to_string(i) + std::string(500, 'x'));
  bodies.insert(bodies.begin() + 1000, std::string(3 << 20, 'y'));  // larger than a block
  bodies.push_back("");
  PendingList list;
  for (const std::string& body : bodies) list.Add(body);
  EXPECT_EQ(list.size(), bodies.size());
  std::vector<std::string> seen;
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_TRUE(seen == bodies);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(PendingListTest, DropsTheOldestBeyondItsBound) {
  PendingList list;
  std::vector<std::string> bodies;
  std::size_t dropped = 0;
  // Bodies of 400 bytes against a bound of 1000: two fit, and blocks of
  // dropped bodies are let go along the way.
  for (int i = 0; i < 10000; ++i) {
    bodies.push_back(std::to_string(i) + std::string(400 - std::to_string(i).size(), 'x'));
    dropped += list.Add(bodies.back(), 1000);
  }
  EXPECT_EQ(dropped, 9998u);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.bytes(), 800u);
  std::vector<std::string> seen;
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_EQ(seen, (std::vector<std::string>{bodies[9998], bodies[9999]}));
  // A body larger than the bound alone is still kept, as the only one.
  EXPECT_EQ(list.Add(std::string(2000, 'y'), 1000), 2u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Add("z", 1000), 1u);
  seen.clear();
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_EQ(seen, std::vector<std::string>{"z"});
}

}  // namespace
}  // namespace agent
