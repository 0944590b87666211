// The canonical form of a broadcast message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dispatcher/broadcast_message.h"

namespace dispatcher {
namespace {

// "event":"broadcast" is added only when the key is absent; a value already there is kept, even
// null. The result has no spaces between tokens, and nested objects have their keys sorted too.
TEST(BroadcastMessageTest, RewritesTheObject) {
  // Passing through a double can change a number: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it comes out as 9007199254740992. A byte that is not valid UTF-8, or half of a
  // surrogate pair, becomes U+FFFD instead of failing the message.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
      {R"({"event":"restart","note":"x"})", R"({"event":"restart","note":"x"})"},
      {R"({"event":null})", R"({"event":null})"},
      {"{}", R"({"event":"broadcast"})"},
      {" {\"b\":1, \"a\":{\"d\":[true,false,null],\"c\":\"\"}} ",
       R"({"a":{"c":"","d":[true,false,null]},"b":1,"event":"broadcast"})"},
      // Keys sort byte for byte; the last of duplicates wins.
      {R"({"event":"e","Z":1,"a":2,"é":3,"k":1,"k":2})",
       R"({"Z":1,"a":2,"event":"e","k":2,"é":3})"},
      // Numbers are doubles.
      {R"({"event":"e","n":[1.0,-0,0,-0.0,1e2,12345678901234567890,9007199254740993,0.1,1e-7,1e21,123456789e15,-1.5E-10,100e-8,5e20]})",
       R"({"event":"e","n":[1,-0,0,-0,100,12345678901234567000,9007199254740992,0.1,1e-7,1e+21,1.23456789e+23,-1.5e-10,0.000001,500000000000000000000]})"},
      // Strings come out with the usual escapes, whatever their spelling in.
      {R"({"event":"a\u0026b <\/x> \u00e9\ud83d\ude00 \u2028","m":"\t"})",
       "{\"event\":\"a\\u0026b \\u003c/x\\u003e \u00e9\U0001F600 \\u2028\",\"m\":\"\\t\"}"},
      {"{\"event\":\"bad \xff byte\"}", "{\"event\":\"bad \xef\xbf\xbd byte\"}"},
      {R"({"event":"half \ud83d pair"})", "{\"event\":\"half \uFFFD pair\"}"},
  };
  for (const auto& c : cases) {
    const util::Result<std::string> got = broadcastMessage(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.message) << c.body;
  }
}

TEST(BroadcastMessageTest, RefusesAnythingButAnObject) {
  // The enclosing object counts as a level: 9999 arrays inside it make 10000, the deepest
  // accepted, and one more array is refused.
  const std::string deep_ok = std::string(9999, '[') + std::string(9999, ']');
  EXPECT_TRUE(broadcastMessage("{\"a\":" + deep_ok + "}").ok());
  const std::string too_deep = std::string(10000, '[') + std::string(10000, ']');
  // 1e400 is well-formed JSON but too large for a double, so it is refused rather than turned into
  // infinity.
  for (const std::string& body : std::vector<std::string>{
           "", "null", "[1,2]", "\"text\"", "42", "{\"a\":1", "{\"a\":1}x", "{\"a\":1,}",
        "{\"a\":1e400}", "{\"a\":-1e400}", "{'a':1}", "{\"a\":1}/* c */",
        "{\"a\":" + too_deep + "}"}) {
    // Only the start of the body is printed, as the deepest one is over 20000 characters long.
    EXPECT_FALSE(broadcastMessage(body).ok()) << body.substr(0, 40);
  }
}

// Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
// range; the cases sit on both sides of each limit. Negative zero keeps its sign.
TEST(FormatJsonNumberTest, UsesTheShortestFormThatReadsBack) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJsonNumber(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace dispatcher
