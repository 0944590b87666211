/*
 * Checks that ShellWord leaves plain names bare and turns other text, the empty string included,
 * into one single-quoted word.
 */
#include "util/shell_word.h"

#include <gtest/gtest.h>

namespace {

TEST(ShellWordTest, PlainNamesStayAndOthersAreOneSingleQuotedWord) {
  // An inner quote closes the word, adds \' and reopens it.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"orvane-slot-1", "orvane-slot-1"},
      {"A-z_0.9+", "A-z_0.9+"},
      {"", "''"},
      {"a b", "'a b'"},
      {"a;b", "'a;b'"},
      {"$(x)`y`", "'$(x)`y`'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"\"\\\n\t*?~#", "'\"\\\n\t*?~#'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ShellWord(c.in), c.out) << c.in;
}

}  // namespace
