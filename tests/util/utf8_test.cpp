/*
 * Exercises decoding, encoding, white space and repair of UTF-8, with malformed input in the
 * decoding, repair and trimming tests. Decoding reports a bad byte as kRuneError with size 1, and
 * repair puts one U+FFFD in place of each such byte.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndStepsOverBadBytes) {
  const struct {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\u00e9", U'\u00e9', 2},
      {"\u2192", U'\u2192', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},              // stray continuation
      {"\xef\xbf\xbd", kRuneError, 3},      // U+FFFD itself, valid
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    // Size tells a bad byte from a real U+FFFD: both give kRuneError, but the first has size 1 and
    // the second size 3.
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(Utf8Test, EncodesWhatItDecodes) {
  for (char32_t rune : {U'a', U'\u00e9', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string encoded;
    AppendRune(encoded, rune);
    const DecodedRune d = DecodeRune(encoded, 0);
    EXPECT_EQ(d.rune, rune);
    EXPECT_EQ(d.size, encoded.size());
  }
  // Surrogates have no valid UTF-8 form, so U+FFFD is written instead.
  std::string surrogate;
  AppendRune(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\ufffd");
}

TEST(Utf8Test, SpaceIsTheWhiteSpaceProperty) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0',
                     U'\u1680', U'\u2000', U'\u200a', U'\u2028', U'\u2029',
                     U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u0000'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Utf8Test, ReplacesOnlyInvalidBytes) {
  // Nullopt means nothing had to change; a U+FFFD already in the text counts as valid.
  EXPECT_EQ(ReplaceInvalidUtf8("plain \u00e9\U0001F600 \ufffd"), std::nullopt);
  // The literal is split because \xe9 would otherwise take the b as another hex digit.
  EXPECT_EQ(ReplaceInvalidUtf8("a\xe9" "b"), "a\ufffd" "b");
  // A truncated sequence, a surrogate and an overlong form: one per byte.
  EXPECT_EQ(ReplaceInvalidUtf8("\xe2\x82"), "\ufffd\ufffd");
  // After \xed is rejected alone, \xa0 and \x80 are stray continuation bytes, which makes three
  // replacements.
  EXPECT_EQ(ReplaceInvalidUtf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");
  EXPECT_EQ(ReplaceInvalidUtf8("x\xc0\xafy"), "x\ufffd\ufffdy");
}

TEST(Utf8Test, TrimSpaceTakesEveryWhiteSpaceCharacter) {
  EXPECT_EQ(TrimSpace(" \t\n boom \r\n"), "boom");
  EXPECT_EQ(TrimSpace("\u00a0\u3000a b\u2029\u0085"), "a b");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero width space is not white space
  // An invalid byte is not white space, so trimming stops at it and leaves it unrepaired.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \u2000 "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace util
