/*
 * Checks that CompactJson strips whitespace outside strings, refuses invalid text with an empty
 * optional, and copes with deep nesting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json_compact.h"

namespace util {
namespace {

TEST(JsonCompactTest, CompactsValidJson) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" { \"b\" : 1 ,\n\t\"a\" : [ true , false , null ] } ", R"({"b":1,"a":[true,false,null]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // duplicates kept
      {"[1.50, -0, 2e+10, 3E-2]", "[1.50,-0,2e+10,3E-2]"},  // spelling kept
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {R"("\u003c \n \/ \"")", R"("\u003c \n \/ \"")"},  // escapes copied
      {"\"\u2028\"", R"("\u2028")"},
      {"\"\xff\"", R"("\ufffd")"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
      {"\"x y\"", "\"x y\""},
      {"17", "17"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> out = CompactJson(c.in);
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

// The rows cover errors in structure, numbers, literals and strings, and also a complete value
// followed by more text.
TEST(JsonCompactTest, RefusesInvalidJson) {
  for (const std::string in : {"", " ", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]",
                               "01", "1.", "-", "1e", "tru", "\"open", "\"\x01\"",
                               "\"\\x\"", "\"\\u12\"", "{1:2}", "[1]]", "{} {}",
                               "{\"a\":1]", "not json"}) {
    EXPECT_FALSE(CompactJson(in).has_value()) << in;
  }
}

// 5000 levels must come back unchanged. The 200000 open brackets are never closed, so they are
// invalid anyway; what counts is that the call returns instead of exhausting the stack.
TEST(JsonCompactTest, DeepNestingDoesNotOverflow) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(CompactJson(deep), deep);
  EXPECT_FALSE(CompactJson(std::string(200000, '[')).has_value());
}

}  // namespace
}  // namespace util
