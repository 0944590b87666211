/*
 * Checks string escaping, the order of members in a built object, and indentation.
 */
#include <gtest/gtest.h>

#include "util/json_writer.h"

namespace util {
namespace {

// The characters <, > and & are escaped although JSON allows them bare, as are U+2028 and U+2029.
// The single quotes around x stay as they are.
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
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Members appear in the order of the calls, with commas between them, and Raw text is inserted as
// given.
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

// Each nested level adds one copy of the given indent, so "c" stands after four copies, eight
// spaces. Line breaks depend on structure outside strings, which the punctuation in the value of
// "c" tests.
TEST(JsonWriterTest, IndentsOneMemberPerLine) {
  EXPECT_EQ(IndentJson(R"({"a":{"b":[1,{"c":"x,{y}: \"z\""}],"e":{},"f":[]},"g":null})", "  "),
            "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": \"x,{y}: \\\"z\\\"\"\n"
            "      }\n    ],\n    \"e\": {},\n    \"f\": []\n  },\n  \"g\": null\n}");
  EXPECT_EQ(IndentJson("{}", "  "), "{}");
}

}  // namespace
}  // namespace util
