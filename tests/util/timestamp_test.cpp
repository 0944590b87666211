/*
 * Holds ParseRFC3339 and FormatRFC3339 to each other: text already in shortest form survives a
 * parse and format unchanged, and malformed text yields an empty optional. The tests share no
 * state, so they can run in any order.
 */
#include "util/timestamp.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Timestamp, RoundTripsKeepingTheOffset) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2025-05-04T10:11:12.5+02:00",
                           "2025-06-01T10:15:30.123456789-07:30", "1969-12-31T23:59:59.999Z",
                           "2024-02-29T00:00:00+14:00", "9999-12-31T23:59:59-23:59",
                           "0000-01-01T00:00:00+01:00"}) {
    const auto time = ParseRFC3339(text);
    // ASSERT leaves the test here, since the next line dereferences the optional.
    ASSERT_TRUE(time.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*time), text);
  }
}

TEST(Timestamp, WritesTheShortestFractionAndZForZeroOffsets) {
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2025-05-04T10:11:12.500000000+00:00")), "2025-05-04T10:11:12.5Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2025-05-04T10:11:12.000Z")), "2025-05-04T10:11:12Z");
  // Digits past the ninth do not count.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2025-05-04T10:11:12.1234567899Z")), "2025-05-04T10:11:12.123456789Z");
  EXPECT_TRUE(Timestamp().IsZero());
  // A default Timestamp is the start of year 1, not the Unix epoch.
  EXPECT_EQ(FormatRFC3339(Timestamp()), "0001-01-01T00:00:00Z");
  // The same instant in two zones.
  EXPECT_EQ(ParseRFC3339("2025-05-04T10:00:00+02:00")->unix_seconds,
            ParseRFC3339("2025-05-04T08:00:00Z")->unix_seconds);
}

TEST(Timestamp, RejectsWhatIsNotATime) {
  // 2025 is not a leap year, so its February 29 fails, while 2024-02-29 passes in the round trip
  // above. The last entry keeps the year's width at four but starts it with a sign.
  for (const char* text : {"", "2025-05-04", "2025-05-04T10:11:12", "2025-05-04 10:11:12Z",
                           "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-04-31T00:00:00Z",
                           "2025-05-04T24:00:00Z", "2025-05-04T10:60:00Z", "2025-05-04T10:11:12.Z",
                           "2025-05-04T10:11:12+2:00", "2025-05-04T10:11:12+24:00",
                           "2025-05-04T10:11:12Zjunk", "+025-05-04T10:11:12Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

TEST(Timestamp, NowCarriesTheLocalOffset) {
  const Timestamp now = Timestamp::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  const auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back.has_value());
  // Holds only if the text carries whatever the comparison looks at.
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace util
