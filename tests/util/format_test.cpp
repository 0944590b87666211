/*
 * Checks printf-like formatting in which each verb is matched against its argument's type, and a
 * mismatch shows up in the text.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Format, FillsVerbsInOrder) {
  EXPECT_EQ(Format("issue=%d repo=%s slot=%v", int64_t{-7}, "a/b", std::string("s")),
            "issue=-7 repo=a/b slot=s");
  EXPECT_EQ(Format("n=%v 100%%", 3), "n=3 100%");
  EXPECT_EQ(Format("got %q", "a\"b\n"), "got \"a\\\"b\\n\"");
  // Bytes after a NUL are kept.
  EXPECT_EQ(Format("[%s]", std::string("a\0b", 3)), std::string("[a\0b]", 5));
}

TEST(Format, ShowsMismatchesInsteadOfGuessing) {
  EXPECT_EQ(Format("%d", "x"), "%!d(x)");
  EXPECT_EQ(Format("%s", 5), "%!s(5)");
  // A verb with no argument left prints a marker, and the text before it is kept.
  EXPECT_EQ(Format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Format("trailing %"), "trailing %");
}

}  // namespace
}  // namespace util
