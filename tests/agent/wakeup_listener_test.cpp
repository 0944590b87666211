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
