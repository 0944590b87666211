/*
 * Checks that ParseDuration turns text into a nanosecond count or refuses it with an exact
 * message, and that text from FormatDuration parses back to the same count.
 */
#include "util/go_duration.h"

#include <gtest/gtest.h>

namespace util {
namespace {

using std::chrono::nanoseconds;

// Units add up, so "1m30.5s" is 60 s plus 30.5 s, or 90'500'000'000 ns. Zero may stand without a
// unit. The byte pairs c2 b5 and ce bc are two different mu characters, both read as microseconds.
// INT64_MIN has a magnitude one above INT64_MAX, so the range check must take the sign into
// account.
TEST(GoDurationTest, Parses) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"0s", 0},
      {"-0", 0},
      {"30s", 30'000'000'000},
      {"+5m", 300'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1m30.5s", 90'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"300ms", 300'000'000},
      {"-1.5ms", -1'500'000},
      {"10us", 10'000},
      {"10\xc2\xb5s", 10'000},
      {"10\xce\xbcs", 10'000},
      {"7ns", 7},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value().count(), c.ns) << c.text;
  }
}

// A good first part does not excuse a later number without a unit, as in "1h2". 3000000h is
// 1.08e19 ns, above the int64_t limit of about 9.22e18, and gets the same message as bad syntax.
TEST(GoDurationTest, RefusesWithTheMessage) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    const Result<nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// From one minute up, the smaller units are written even when zero, so 60 s gives "1m0s".
TEST(GoDurationTest, FormatsAndReadsBack) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {1'500'000'000, "1.5s"},
      {30'000'000'000, "30s"},
      {60'000'000'000, "1m0s"},
      {90'500'000'000, "1m30.5s"},
      {9'900'000'000'000, "2h45m0s"},
      {-5'000'000'000, "-5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    const Result<nanoseconds> back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back.value().count(), c.ns) << c.text;
  }
}

}  // namespace
}  // namespace util
