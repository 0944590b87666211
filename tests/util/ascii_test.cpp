/*
 * Pins down the ASCII helpers and the HTTP token check at their edges: the characters just outside
 * each accepted range, bytes above 0x7F, and empty input.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include "util/http_token.h"

namespace util {
namespace {

TEST(AsciiTest, ChangesCaseOfAsciiLettersOnly) {
  EXPECT_EQ(ToLowerAscii("Hello, WORLD 09@[`{"), "hello, world 09@[`{");
  // Bytes of other scripts stay as they are, whatever a locale would say.
  EXPECT_EQ(ToLowerAscii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(ToLowerAscii('A'), 'a');
  EXPECT_EQ(ToLowerAscii('Z'), 'z');
  // '@' and '[' are the neighbours of 'A' and 'Z', as '`' and '{' are of 'a' and 'z'; a range one
  // too wide would change them.
  EXPECT_EQ(ToLowerAscii('@'), '@');
  EXPECT_EQ(ToLowerAscii('['), '[');
  EXPECT_EQ(ToUpperAscii('a'), 'A');
  EXPECT_EQ(ToUpperAscii('z'), 'Z');
  EXPECT_EQ(ToUpperAscii('`'), '`');
  EXPECT_EQ(ToUpperAscii('{'), '{');
}

TEST(AsciiTest, ComparesWithoutCase) {
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("close", "closed"));
  EXPECT_FALSE(EqualFoldAscii("@", "`"));  // differ only in the case bit
  // 0xA9 and 0x89 also differ by just 0x20, but they are not ASCII letters.
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));
}

TEST(AsciiTest, TrimsBlanksAtBothEnds) {
  EXPECT_EQ(TrimBlanks(" \t chunked \t"), "chunked");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\nx\r"), "\nx\r");  // only spaces and tabs
}

TEST(HttpTokenTest, AcceptsTokenCharactersOnly) {
  EXPECT_TRUE(IsHttpToken("GET"));
  EXPECT_TRUE(IsHttpToken("X-Custom_Header.1"));
  EXPECT_TRUE(IsHttpToken("!#$%&'*+-.^_`|~"));
  EXPECT_FALSE(IsHttpToken(""));
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t\r\n\x7f\x80\xff")) {
    EXPECT_FALSE(IsHttpTokenChar(c)) << static_cast<int>(static_cast<unsigned char>(c));
    // The good first character shows that the check goes on past it.
    EXPECT_FALSE(IsHttpToken(std::string("A") + c)) << static_cast<int>(c);
  }
  // Tested apart, since a string_view made from a literal ends at the first NUL.
  EXPECT_FALSE(IsHttpTokenChar('\0'));
}

}  // namespace
}  // namespace util
