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
