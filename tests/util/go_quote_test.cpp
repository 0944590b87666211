/*
 * Checks how Quote and QuoteChar escape text, from plain ASCII to invalid UTF-8.
 */
#include "util/go_quote.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"bad \xff byte \xc3", R"("bad \xff byte \xc3")"},
      {"caf\u00e9 \u2192 \U0001F600 \u4e2d", "\"caf\u00e9 \u2192 \U0001F600 \u4e2d\""},
      {"nb\u00a0sp \u2028 \u3000", R"("nb\u00a0sp \u2028 \u3000")"},
      {"\u200b\ufeff\u00ad", R"("\u200b\ufeff\u00ad")"},
      {"\ue000 \U0010fffd", R"("\ue000 \U0010fffd")"},
      {"\xc2\x85", R"("\u0085")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Just the enclosing kind of quote is escaped, so '"' stays bare here.
TEST(QuoteTest, QuotesSingleCharactersInSingleQuotes) {
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), R"('\'')");
  EXPECT_EQ(QuoteChar('"'), R"('"')");
  EXPECT_EQ(QuoteChar('\n'), R"('\n')");
  EXPECT_EQ(QuoteChar('\x01'), R"('\x01')");
}

}  // namespace
}  // namespace util
