// What a comment asks of the dispatcher, and the --slot values.
#include <gtest/gtest.h>

#include "dispatcher/claude_command.h"
#include "dispatcher/slot_flags.h"

namespace dispatcher {
namespace {

// The command is found anywhere in the comment, in any case, and the first one counts. No word
// boundary is needed after it, hence "tte help" from "/claudette help".
TEST(ParseClaudeCommandTest, FindsTheCommandText) {
  // The text after the command is trimmed, cut at the first line feed, then trimmed again.
  // "/claude  Stop  \nlater" gives "Stop  \nlater", then "Stop  ", then "Stop", which is a stop.
  // Trimming first is what lets the intent begin on the line after a bare "/claude".
  const struct {
    std::string comment;
    bool found;
    bool stop;
    std::string intent;
  } cases[] = {
      {"/claude fix the flaky test", true, false, "fix the flaky test"},
      {"Please /CLAUDE   add retries  \nThanks", true, false, "add retries"},
      {"/claude", true, false, ""},
      {"/claude    ", true, false, ""},
      {"/claude\nupdate the docs", true, false, "update the docs"},
      {"/claude stop", true, true, ""},
      {"/Claude CANCEL", true, true, ""},
      {"/claude  Stop  \nlater", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude please cancel", true, false, "please cancel"},
      {"/claudette help", true, false, "tte help"},
      {"first /claude a\nsecond /claude b", true, false, "a"},
      {"no command here", false, false, ""},
      {"/ claude fix it", false, false, ""},
      {"", false, false, ""},
      {"/clau", false, false, ""},
      // Every Unicode White_Space character is trimmed, not only ASCII.
      {"/claude\u00a0\u2003fix\u3000\u0085", true, false, "fix"},
      {"/claude \u2028\u2029\u205f\t\v\f go", true, false, "go"},
      // The carriage return before the line feed goes with the second trim.
      {"/claude do it\r\nmore", true, false, "do it"},
      {"/claude\r\n\r\n  stop\r\n", true, true, ""},
      // Letters keep their case; a zero-width space is not white space.
      {"/claude Fix \u00c9T\u00c9", true, false, "Fix \u00c9T\u00c9"},
      {"/claude \u200bstop", true, false, "\u200bstop"},
      // Case folding reaches the long s, which folds to "s".
      {"/claude \u017ftop", true, true, ""},
      {"/claude stopp", true, false, "stopp"},
  };
  for (const auto& c : cases) {
    const claudeCommand got = parseClaudeCommand(c.comment);
    EXPECT_EQ(got.found, c.found) << c.comment;
    // stop is set only when "stop" or "cancel" is the whole intent, so "stop now" is ordinary
    // work. The intent is then left empty, as it is for a bare "/claude", so a caller has to look
    // at stop to tell the two apart.
    EXPECT_EQ(got.stop, c.stop) << c.comment;
    EXPECT_EQ(got.intent, c.intent) << c.comment;
  }
}

// Later equals signs and commas belong to the URL, which is kept as written. A repeated name is
// not rejected here: both entries for slot-1 come back, in the order given.
TEST(ParseSlotFlagsTest, SplitsAtTheFirstEquals) {
  const util::Result<std::vector<SlotConfig>> slots = parseSlotFlags(
      {"slot-1=http://127.0.0.1:19999?a=b", "b=http://x/,y", "slot-1=http://127.0.0.1:20000/"});
  ASSERT_TRUE(slots.ok()) << slots.error().message();
  ASSERT_EQ(slots.value().size(), 3u);
  EXPECT_EQ(slots.value()[0].Name, "slot-1");
  EXPECT_EQ(slots.value()[0].URL, "http://127.0.0.1:19999?a=b");
  EXPECT_EQ(slots.value()[1].URL, "http://x/,y");
  EXPECT_EQ(slots.value()[2].URL, "http://127.0.0.1:20000/");
  // No flags at all is a valid input and gives an empty list, not an error.
  EXPECT_TRUE(parseSlotFlags({}).value().empty());
}

TEST(ParseSlotFlagsTest, RejectsAValueWithoutBothSides) {
  const struct {
    std::vector<std::string> values;
    std::string error;
  } cases[] = {
      {{"slot-1"}, R"(invalid --slot "slot-1": expected name=URL)"},
      {{"=http://127.0.0.1:19999"}, R"(invalid --slot "=http://127.0.0.1:19999": expected name=URL)"},
      {{"slot-1="}, R"(invalid --slot "slot-1=": expected name=URL)"},
      {{"a=b", "", "c"}, R"(invalid --slot "": expected name=URL)"},
      {{"s\t\"x\""}, R"(invalid --slot "s\t\"x\"": expected name=URL)"},
  };
  // One bad value fails the whole list, and the first bad one is reported: in "a=b", "", "c" that
  // is the empty string, not "c". The value is quoted with escapes, so a tab shows up as \t in the
  // message.
  for (const auto& c : cases) {
    const util::Result<std::vector<SlotConfig>> slots = parseSlotFlags(c.values);
    ASSERT_FALSE(slots.ok()) << c.error;
    EXPECT_EQ(slots.error().message(), c.error);
  }
}

}  // namespace
}  // namespace dispatcher
