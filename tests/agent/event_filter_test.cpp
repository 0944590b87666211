/*
 * Pins down how event names get in and out of the filter: a comma-separated list becomes a sorted
 * set without duplicates, and a notification's JSON body yields the one name to compare with it.
 */
#include "agent/event_filter.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(EventFilterTest, ParsesCommaSeparatedNames) {
  const struct {
    std::string events;
    std::set<std::string> want;
  } cases[] = {
      {" dispatch ,   , stop,dispatch", {"dispatch", "stop"}},
      {",,", {}},
      {"\u00a0action_run\u3000", {"action_run"}},  // Unicode blanks trimmed
      {"a b", {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEventFilter(c.events), c.want) << c.events;
  // The set orders by byte value, so upper-case Z comes before the lower-case names.
  EXPECT_EQ(joinEventFilter({"stop", "dispatch", "Z"}), "Z,dispatch,stop");
  EXPECT_EQ(joinEventFilter({}), "");
}

TEST(EventFilterTest, ReadsTopLevelEventMember) {
  // The member name matches in either case and the last match decides, except that null keeps the
  // earlier value. The length 29 is 20 bytes of JSON, a NUL and 8 more, so the text behind the NUL
  // is really passed on.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"event":"dispatch","x":1})", "dispatch"},
      {R"({"EVENT":"stop"})", "stop"},
      {R"({"a":{"event":"inner"},"event":"outer"})", "outer"},
      {R"({"a":{"event":"inner"}})", ""},
      {R"({"event":"first","Event":"second"})", "second"},
      {R"({"event":"kept","event":null})", "kept"},
      {R"({"event":7})", ""},
      {R"({"event":"x","event":["y"]})", ""},
      {R"(["event","dispatch"])", ""},
      {"not json", ""},
      {"", ""},
      {R"({"event":"dispatch"} trailing)", ""},
      {std::string("{\"event\":\"dispatch\"}\0trailing", 29), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notificationEventName(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace agent
