/*
 * Checks reading single hex digits and appending numbers at a fixed width.
 */
#include "util/hex.h"

#include <cctype>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(HexTest, ReadsDigitsOfEitherCase) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), i);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // Several of these characters sit right beside the digit ranges, such as '/' and ':' around 0-9,
  // to catch bounds off by one.
  for (char c : std::string_view("gG/:@`x \xff")) {
    EXPECT_EQ(HexDigitValue(c), -1) << c;
    EXPECT_FALSE(IsHexDigit(c)) << c;
  }
  EXPECT_TRUE(IsHexDigit('F'));
}

// The pieces are 2F, ab, 0001f600, 0007 and 2345, appended after the "%" already there.
TEST(HexTest, AppendsFixedWidthDigits) {
  std::string out = "%";
  AppendHex(out, 0x2f, 2, /*upper=*/true);
  AppendHex(out, 0xab, 2);
  AppendHex(out, 0x1f600, 8);
  AppendHex(out, 0x7, 4);
  AppendHex(out, 0x12345, 4);  // only the low digits
  EXPECT_EQ(out, "%2Fab0001f60000072345");
}

}  // namespace
}  // namespace util
