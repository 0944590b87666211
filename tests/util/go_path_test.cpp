/*
 * Checks path cleaning and the split into last element and directory against literal strings.
 */
#include "util/go_path.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// A ".." at the root vanishes, but a relative path keeps what it cannot cancel: in "a/../.." the
// first ".." removes a and the second stays.
TEST(PathTest, CleanDropsDotsAndRepeatedSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},         {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"/a/b/..", "/a"},  {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// A trailing slash matters to PathDir but not to PathBase, so "/home/dev/src/" gives
// "/home/dev/src" and "src".
TEST(PathTest, BaseAndDirSplitOffTheLastElement) {
  const struct {
    std::string in, base, dir;
  } cases[] = {
      {"/home/dev/src", "src", "/home/dev"},
      {"/home/dev/src/", "src", "/home/dev/src"},
      {"/a", "a", "/"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", "a", "."},
      {"", ".", "."},
      {"/a/../b/c", "c", "/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
  }
}

}  // namespace
}  // namespace util
