#include "util/control_escape.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(EscapeControlsTest, EscapesControlCharactersAndKeepsEverythingElse) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // Well-formed text comes back byte for byte, quotes and backslashes too.
      {"", ""},
      {"ambrel/orvane", "ambrel/orvane"},
      {R"(say "hi" \n not a line feed)", R"(say "hi" \n not a line feed)"},
      {"caf\u00e9 \u2014 \u65e5\u672c \U0001F600 \u00a0\u2028", "caf\u00e9 \u2014 \u65e5\u672c \U0001F600 \u00a0\u2028"},
      // C0, DEL and C1.
      {"a\nb", R"(a\nb)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\a)"},
      {"\x7f", R"(\x7f)"},
      {"\u0080\u0085\u009b\u009f\u00a0", "\\u0080\\u0085\\u009b\\u009f\u00a0"},
      // Bytes that are not UTF-8, the raw 8-bit C1 forms among them.
      {"\x9b" "31m", R"(\x9b31m)"},
      {"\xc3(\xff", R"(\xc3(\xff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
}

TEST(EscapeControlsTest, InAMessageClosingLineFeedsStay) {
  EXPECT_EQ(EscapeControlsInMessage("HTTP 500: gone away\n"), "HTTP 500: gone away\n");
  EXPECT_EQ(EscapeControlsInMessage("a\nb\r\n\n"), "a\\nb\\r\n\n");
  EXPECT_EQ(EscapeControlsInMessage("\n\n"), "\n\n");
  EXPECT_EQ(EscapeControlsInMessage(""), "");
}

TEST(CapQuotedBodyTest, CutsAtOneKibibyteWithTheFullSize) {
  EXPECT_EQ(CapQuotedBody(""), "");
  const std::string exact(1024, 'a');
  EXPECT_EQ(CapQuotedBody(exact), exact);
  EXPECT_EQ(CapQuotedBody(exact + "b"), exact + " \u2026 (1025 bytes in all)");
  // A character across the cut is left out whole.
  const std::string split = std::string(1023, 'a') + "\u00e9tail";
  EXPECT_EQ(CapQuotedBody(split), std::string(1023, 'a') + " \u2026 (1029 bytes in all)");
  const std::string big(50 << 20, 'z');
  EXPECT_EQ(CapQuotedBody(big), std::string(1024, 'z') + " \u2026 (52428800 bytes in all)");
}

}  // namespace
}  // namespace util
