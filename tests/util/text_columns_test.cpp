// Cells of text tables: counting characters, padding and cutting them.
#include "util/text_columns.h"

#include <gtest/gtest.h>

namespace {

TEST(TextColumnsTest, ShortenToWidthCountsCharacters) {
  const struct {
    std::string text;
    std::size_t width;
    // The ellipsis is three bytes but fills one character of the width, so "abcdef" cut to 5 keeps
    // four letters.
    std::string cut;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcd\xe2\x80\xa6"},
      {"abcdef", 1, "\xe2\x80\xa6"},
      {"h\xc3\xa9llo w\xc3\xb6rld", 7, "h\xc3\xa9llo \xe2\x80\xa6"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ShortenToWidth(c.text, c.width), c.cut) << c.text << " " << c.width;
    // The limit is in characters; the byte length may exceed it.
    EXPECT_LE(util::CharacterCount(util::ShortenToWidth(c.text, c.width)), c.width);
  }
  // The two-byte é counts once, and \xff, never valid in UTF-8, still counts as one.
  EXPECT_EQ(util::CharacterCount("h\xc3\xa9llo\xff"), 6u);
}

}  // namespace
