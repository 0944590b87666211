/*
 * Checks how a path becomes a slot name and a port. The deepest component made of orvane-slot- and
 * a positive number N decides both: the name is the whole component as written, and the port is
 * 19998 + N. Paths that offer no such component must give an error instead of a default.
 */
#include "agent/slot_identity.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(SlotIdentityTest, DeepestSlotComponentNamesTheSlot) {
  const struct {
    std::string path;
    std::string name;
    // Blanks and a plus sign before the digits are passed over and text after them is ignored, so
    // "- \t+5x" reads as 5 and gives 20003, while 007 reads as 7 and gives 20005.
    int64_t port;
  } cases[] = {
      {"/home/dev/orvane-slot-2/src/pkg", "orvane-slot-2", 20000},
      {"/home/dev/orvane-slot-1", "orvane-slot-1", 19999},
      {"/home/dev/orvane-slot-1/", "orvane-slot-1", 19999},
      {"/w/orvane-slot-1/nested/orvane-slot-4", "orvane-slot-4", 20002},
      {"/w/orvane-slot-3x", "orvane-slot-3x", 20001},
      {"/w/orvane-slot-007", "orvane-slot-007", 20005},
      {"/w/orvane-slot-+2", "orvane-slot-+2", 20000},
      {"/w/orvane-slot-50000", "orvane-slot-50000", 69998},
      {"/w/orvane-slot- \t+5x/a", "orvane-slot- \t+5x", 20003},
      {"/w/orvane-slot-\u3000" "6", "orvane-slot-\u3000" "6", 20004},
      {"/w/orvane-slot-\r9", "orvane-slot-\r9", 20007},
      {"relative/orvane-slot-8/x", "orvane-slot-8", 20006},
      // The highest N whose port still fits in 64 bits.
      {"/w/orvane-slot-9223372036854755809",
       "orvane-slot-9223372036854755809", INT64_MAX},
      // Non-matching components further down are passed over.
      {"/w/orvane-slot-5/orvane-slot-0/orvane-slot--1/orvane-slot-/Orvane-slot-1",
       "orvane-slot-5", 20003},
  };
  for (const auto& c : cases) {
    const util::Result<SlotInfo> got = slotInfoFromPath(c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(got.value().name, c.name) << c.path;
    EXPECT_EQ(got.value().port, c.port) << c.path;
  }
}

TEST(SlotIdentityTest, PathWithoutASlotIsAnErrorNamingThePath) {
  // The refusals are zero, a negative number, no digits, a different case, text before the prefix,
  // a line feed before the digits, a blank after the sign, and numbers too large. A carriage
  // return alone is accepted in the table above, but not when a line feed follows it.
  for (const std::string path :
       {"/tmp", "/", "", "relative/dir", "/w/orvane-slot-0", "/w/orvane-slot--1",
        "/w/orvane-slot-", "/w/orvane-slot", "/w/Orvane-slot-1",
        "/w/my-orvane-slot-1", "/w/orvane-slot-+", "/w/orvane-slot-x1",
        "/w/orvane-slot-\n1", "/w/orvane-slot-\r\n1", "/w/orvane-slot-+ 1",
        "/w/orvane-slot-9223372036854775808",
        // N fits, but 19998 + N does not.
        "/w/orvane-slot-9223372036854775807",
        "/w/orvane-slot-9223372036854755810"}) {
    const util::Result<SlotInfo> got = slotInfoFromPath(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().message(),
              "not inside a orvane-slot-N worktree (current path: " + path + ")");
  }
}

}  // namespace
}  // namespace agent
