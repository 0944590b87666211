/*
 * Checks ParseInt and ParseBool on accepted spellings and on the exact error text, which names the
 * function, the input and the reason.
 */
#include "util/go_strconv.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// The ends of the range, whose magnitudes differ by one: 9223372036854775808 fits with a minus
// sign and overflows without it.
constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Base 0 lets the prefix choose the base, so "017" is octal 15, and it allows underscores between
// digits or right after a prefix. Base 10 takes neither, as the failing rows of the next test
// show.
TEST(ParseIntTest, ReadsEveryBaseAndSign) {
  const struct {
    std::string in;
    int base;
    int64_t want;
  } cases[] = {
      {"0", 0, 0},           {"42", 0, 42},        {"-42", 0, -42},
      {"+7", 0, 7},          {"0x1F", 0, 31},      {"0XfF", 0, 255},
      {"0o17", 0, 15},       {"017", 0, 15},       {"0b101", 0, 5},
      {"1_000", 0, 1000},    {"0x_1f", 0, 31},     {"-0", 0, 0},
      {"9223372036854775807", 0, kMax},
      {"-9223372036854775808", 0, kMin},
      {"007", 10, 7},        {"+2", 10, 2},        {"-1", 10, -1},
  };
  for (const auto& c : cases) {
    const Result<int64_t> got = ParseInt(c.in, c.base);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
}

// "08" fails because its leading zero selects octal, where 8 is no digit.
TEST(ParseIntTest, NamesTheTextAndTheReason) {
  const struct {
    std::string in;
    int base;
    std::string reason;
  } cases[] = {
      {"", 0, "invalid syntax"},        {"abc", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},       {"+-5", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},      {"_1", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},    {"0x", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},      {"12 ", 0, "invalid syntax"},
      {"0x1", 10, "invalid syntax"},    {"1_0", 10, "invalid syntax"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      // The first overflow ends the reading, before the bad character.
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    const Result<int64_t> got = ParseInt(c.in, c.base);
    ASSERT_FALSE(got.ok()) << c.in;
    // The message quotes the whole input, even when reading stopped early at an overflow.
    EXPECT_EQ(got.error().message(),
              "strconv.ParseInt: parsing \"" + c.in + "\": " + c.reason);
  }
}

// Matching is not simply case-insensitive: "tRUE" is refused although "TRUE", "true" and "True"
// are accepted.
TEST(ParseBoolTest, AcceptsTheUsualSpellingsOnly) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    ASSERT_TRUE(ParseBool(yes).ok()) << yes;
    EXPECT_TRUE(ParseBool(yes).value()) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    ASSERT_TRUE(ParseBool(no).ok()) << no;
    EXPECT_FALSE(ParseBool(no).value()) << no;
  }
  for (const char* bad : {"", "yes", "tRUE", "2"}) {
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseBool("yes").error().message(),
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace util
