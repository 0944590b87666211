// The shared rules for reading JSON into records.
#include "util/json_read.h"

#include <gtest/gtest.h>

namespace {

// A nested record, which lets the tests check that an error names the full path, as in "head.ref".
struct Inner {
  std::string Ref{};
};

// The member types decide what JSON is accepted and which type name an error gives. The defaults
// are what a test sees for a member the JSON did not send.
struct Record {
  int64_t ID = 0;
  std::string Name{};
  bool Done = false;
  Inner Head{};
  std::vector<int64_t> Numbers{};
};

// Stands in the same namespace as Inner, where argument-dependent lookup from the templates in
// util can find it when a field of this type is read.
util::Error ReadJson(const util::JsonValue& json, Inner& inner) {
  return util::JsonObjectReader(json).Field("ref", inner.Ref).Read();
}

// Each Field call ties a JSON name to a member, and the closing Read returns the error of the
// whole chain. The head field relies on the overload for Inner above.
util::Error ReadJson(const util::JsonValue& json, Record& record) {
  return util::JsonObjectReader(json)
      .Field("id", record.ID)
      .Field("name", record.Name)
      .Field("done", record.Done)
      .Field("head", record.Head)
      .Field("numbers", record.Numbers)
      .Read();
}

// An exact name has no priority over a later inexact one: {"id":1,"ID":2} leaves 2 in the field.
TEST(JsonReadTest, FillsFieldsByName) {
  const struct {
    std::string json;
    int64_t id;
    std::string name;
    std::string ref;
  } cases[] = {
      // Unknown members are ignored; members not sent leave their fields.
      {R"({"id":7,"extra":{"x":[1,2]},"name":"n"})", 7, "n", ""},
      // Case-insensitive when no exact match...
      {R"({"ID":8,"Name":"N","HEAD":{"Ref":"r"}})", 8, "N", "r"},
      // ...and the later member wins when two name the same field.
      {R"({"id":1,"ID":2,"name":"a","name":"b"})", 2, "b", ""},
      // null leaves the field as it was.
      {R"({"id":null,"name":null,"head":null,"numbers":null})", 5, "keep", "keep"},
      {"null", 5, "keep", "keep"},
      {R"( {"id":-9223372036854775808} )", INT64_MIN, "", ""},
  };
  for (const auto& c : cases) {
    Record record;
    // Rows that expect "keep" start from a filled record, because with defaults a null that reset
    // the field would look the same as one that left it alone.
    if (c.name == "keep") record = {.ID = 5, .Name = "keep", .Head = {"keep"}};
    // An Error converts to true when something failed, so ASSERT_FALSE means success here; ok()
    // has the opposite sense.
    const util::Error failed = util::DecodeJson(c.json, record);
    ASSERT_FALSE(failed) << c.json << ": " << failed.message();
    EXPECT_EQ(record.ID, c.id) << c.json;
    EXPECT_EQ(record.Name, c.name) << c.json;
    EXPECT_EQ(record.Head.Ref, c.ref) << c.json;
  }
}

// The byte e9 opens a three-byte UTF-8 sequence, but a space follows, so that byte alone becomes
// U+FFFD (ef bf bd). A U+FFFD already in the text passes unchanged, and reading goes on to the id.
TEST(JsonReadTest, InvalidUtf8InTextReadsAsReplacementCharacters) {
  Record record;
  ASSERT_TRUE(util::DecodeJson("{\"name\":\"caf\xe9 \xef\xbf\xbd\",\"id\":3}", record).ok());
  EXPECT_EQ(record.Name, "caf\xef\xbf\xbd \xef\xbf\xbd");
  EXPECT_EQ(record.ID, 3);
}

TEST(JsonReadTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const struct {
    std::string escaped;
    std::string name;
  } cases[] = {
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\ud83d)", "\uFFFD"},
      {R"(\ude00x)", "\uFFFDx"},
      {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
      {R"(\ud83d\u0041)", "\uFFFDA"},
      {R"(\\ud83d)", R"(\ud83d)"},
      {R"(\\\ud83d)", "\\\uFFFD"},
      {R"(\uD83D\uDE00\uDFFF)", "\U0001F600\uFFFD"},
  };
  for (const auto& c : cases) {
    Record record;
    // The escapes are spliced in from raw literals, so the JSON reader decodes them and not the
    // C++ compiler.
    const std::string text = R"({"name":")" + c.escaped + R"(","id":1})";
    ASSERT_FALSE(util::DecodeJson(text, record)) << text;
    EXPECT_EQ(record.Name, c.name) << text;
  }
}

// Starting with three records and ending with two shows that the old elements are dropped, not
// kept past the end of the new array.
TEST(JsonReadTest, ArraysReplaceTheVector) {
  std::vector<Record> records = {Record{}, Record{}, Record{}};
  ASSERT_FALSE(util::DecodeJson(R"([{"id":1,"numbers":[3,4]},{"id":2}])", records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ID, 1);
  EXPECT_EQ(records[0].Numbers, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(records[1].ID, 2);
}

// Nested fields are named by a dotted path, a bad array element by the array's field with the
// element type, and the top level as "value". 1e2 is refused for an integer field although its
// value is whole, and the message prints it as 100.0.
TEST(JsonReadTest, WrongTypeFailsTheWholeRead) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into field id of type int64"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field id of type int64"},
      {R"({"id":1e2})", "json: cannot unmarshal number 100.0 into field id of type int64"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field id of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"done":"yes"})", "json: cannot unmarshal string into field done of type bool"},
      {R"({"head":{"ref":true}})",
       "json: cannot unmarshal bool into field head.ref of type string"},
      {R"({"head":[]})", "json: cannot unmarshal array into field head of type object"},
      {R"({"numbers":[1,"2"]})", "json: cannot unmarshal string into field numbers of type int64"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Record record;
    EXPECT_EQ(util::DecodeJson(c.json, record).message(), c.error) << c.json;
  }
}

// Offsets count from zero: in {"id":1,,} the second comma is at 8. The rows with a NUL pass their
// full lengths, 9 and 18, because a string built from the bare literal would stop before the NUL.
TEST(JsonReadTest, TextThatIsNotOneJsonValueFails) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"id":1)", "unexpected end of JSON input"},
      {"<html><body>Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value"},
      {" \n<!DOCTYPE html>", "invalid character '<' looking for beginning of value"},
      {R"({"id":1} x)", "invalid character 'x' after top-level value"},
      {R"({"id":1,,})", "invalid character ',' at offset 8"},
      // The parser underneath stops at a NUL byte; what follows must not be
      // taken for the end of the input.
      {std::string("{\"id\":1}\0", 9), "invalid character '\\x00' after top-level value"},
      {std::string("{\"id\":1} \0{\"id\":2}", 18),
       "invalid character '\\x00' after top-level value"},
  };
  for (const auto& c : cases) {
    Record record;
    EXPECT_EQ(util::DecodeJson(c.text, record).message(), c.error) << c.text;
  }
}

// The limit is inclusive: 512 levels parse and 513 do not. The megabyte of open brackets must give
// the depth message rather than the one for unexpected end, so the depth has to be noticed before
// the missing brackets.
TEST(JsonReadTest, NestingStopsAt512Levels) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const struct {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"512 arrays", nested(512, '[', ']'), true},
      {"513 arrays", nested(513, '[', ']'), false},
      {"a megabyte of [", std::string(1 << 20, '['), false},
      {"513 objects", [] {
         // Every object level needs a key before the next brace, so the opening half is built in a
         // loop, with 1 as the innermost value.
         std::string text;
         for (int i = 0; i < 513; ++i) text += "{\"a\":";
         return text + "1" + std::string(513, '}');
       }(), false},
      // Brackets inside strings are text, not nesting.
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\\\"[\"]", true},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, as the texts are too long to print.
    SCOPED_TRACE(c.name);
    const auto document = util::JsonDocument::Parse(c.text);
    EXPECT_EQ(document.ok(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(document.ok());
      EXPECT_EQ(document.error().message(), "JSON nested deeper than 512 levels");
    }
  }
}

// The result keeps leading whitespace and ends with the first value. Text that holds no complete
// value comes back whole, so a decoder given the result can still report the error.
TEST(JsonReadTest, FirstValueOfAStream) {
  const struct {
    std::string text;
    std::string first;
  } cases[] = {
      {R"({"name":"a"} trailing garbage)", R"({"name":"a"})"},
      {R"( {"name":"}\"{"}{"name":"b"})", R"( {"name":"}\"{"})"},
      {R"([{"a":[1]},2]])", R"([{"a":[1]},2])"},
      {R"("str"x)", R"("str")"},
      {"null x", "null"},
      {"12,3", "12"},
      {R"({"name":"a")", R"({"name":"a")"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FirstJsonValue(c.text), c.first) << c.text;

  Record record;
  // Reading stops after the first object: "NAME" overrides "name" within it, giving "b", and the
  // "c" of the second object is not reached.
  ASSERT_FALSE(util::DecodeFirstJson(R"({"name":"a","NAME":"b"}{"name":"c"})", record));
  EXPECT_EQ(record.Name, "b");
  // True means an error here: text after the first value is tolerated, but a fault inside it or an
  // empty input is not.
  EXPECT_TRUE(util::DecodeFirstJson(R"({"name":"a",})", record));
  EXPECT_TRUE(util::DecodeFirstJson("", record));
}

}  // namespace
