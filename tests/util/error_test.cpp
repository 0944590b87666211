/*
 * Checks that wrapping puts context in front of a failure, outermost first, and leaves success
 * alone, and that a Result carries a value or an error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(ErrorTest, WrapAddsContextOnlyToFailures) {
  EXPECT_TRUE(Wrap("loading", Error()).ok());
  const Error inner("connection refused");
  const Error outer = Wrap("registering with relay", Wrap("Post \"x\"", inner));
  EXPECT_EQ(outer.message(), "registering with relay: Post \"x\": connection refused");
  EXPECT_EQ(Error().message(), "");
}

TEST(ErrorTest, ResultHoldsAValueOrAnError) {
  const Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  // error() may be asked on success too and then gives an Error that is ok.
  EXPECT_TRUE(value.error().ok());

  const Result<int> failed = Error("no");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no");
}

}  // namespace
}  // namespace util
