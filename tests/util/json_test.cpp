/*
 * Checks the JSON writing helpers and CompactJson side by side. AppendJsonString, JsonObjectWriter
 * and IndentJson produce text, while CompactJson validates and shortens text that already exists.
 * Expected outputs are compared byte for byte, so a change in escaping or spacing shows up here.
 */
#include <gtest/gtest.h>

#include "util/json_compact.h"
#include "util/json_writer.h"

namespace util {
namespace {

TEST(JsonWriterTest, EscapesStrings) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // A new string for each row, since AppendJsonString adds to whatever is already there.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Raw puts its text in without quotes or escapes, so the caller must pass valid JSON. Finish on a
// writer with no members still gives a complete object.
TEST(JsonWriterTest, ObjectKeepsCallOrder) {
  EXPECT_EQ(JsonObjectWriter().Finish(), "{}");
  EXPECT_EQ(JsonObjectWriter()
                .String("repo", "a/b")
                .Int("issue", -7)
                .Bool("ok", true)
                .Raw("raw", "[1,2]")
                .Finish(),
            R"({"repo":"a/b","issue":-7,"ok":true,"raw":[1,2]})");
}

// The string x,{y}: "z" holds a comma, braces, a colon and escaped quotes, none of which may cause
// a line break. Empty objects and arrays stay on one line.
TEST(JsonWriterTest, IndentsOneMemberPerLine) {
  EXPECT_EQ(IndentJson(R"({"a":{"b":[1,{"c":"x,{y}: \"z\""}],"e":{},"f":[]},"g":null})", "  "),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": \"x,{y}: \\\"z\\\"\"\n"
            "      }\n    ],\n    \"e\": {},\n    \"f\": []\n  },\n  \"g\": null\n}");
  EXPECT_EQ(IndentJson("{}", "  "), "{}");
}

// "b" stays ahead of "a", so members are not sorted, and an escape already in the input is not
// escaped again.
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

// "{} {}" and "[1]]" begin with a complete value, so they fail just because of what follows it.
TEST(JsonCompactTest, RefusesInvalidJson) {
  for (const std::string in : {"", " ", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]",
                               "01", "1.", "-", "1e", "tru", "\"open", "\"\x01\"",
                               "\"\\x\"", "\"\\u12\"", "{1:2}", "[1]]", "{} {}",
                               "{\"a\":1]", "not json"}) {
    EXPECT_FALSE(CompactJson(in).has_value()) << in;
  }
}

TEST(JsonCompactTest, DeepNestingDoesNotOverflow) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Comparing the optional with a string also fails when it is empty, so no separate has_value
  // check is needed.
  EXPECT_EQ(CompactJson(deep), deep);
  EXPECT_FALSE(CompactJson(std::string(200000, '[')).has_value());
}

}  // namespace
}  // namespace util
