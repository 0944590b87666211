// Which kind a notification counts as, read from its "event" member in one
// pass; for valid JSON it agrees with the event filter's full parse.
#include "agent/notification_kind.h"

#include <gtest/gtest.h>

#include "agent/event_filter.h"

namespace {

std::string KindName(std::string_view body) {
  return agent::kNotificationEvents[agent::NotificationKind(body)];
}

TEST(NotificationKindTest, TheEventMemberDecides) {
  const struct {
    std::string body;
    std::string kind;
  } cases[] = {
      {R"({"event":"dispatch","issue":1})", "dispatch"},
      {R"(  {"dispatcher_url":"http://x/{[\"","event" : "stop"})", "stop"},
      {R"({"a":{"event":"stop","b":[1,{"c":"}"}]},"n":-1.5e3,"t":true,"z":null,"Event":"broadcast"})",
       "broadcast"},
      {R"({"event":null,"EVENT":"ci_failure"})", "ci_failure"},
      {R"({"event":5,"EVENT":"ci_failure"})", "other"},
      {R"({"event":"action_run"})", "action_run"},
      {R"({"event":"issue_comment"})", "issue_comment"},
      {R"({"event":"pull_request_closed"})", "pull_request_closed"},
      {R"({"event":"deploy"})", "other"},
      {R"({"event":"dispatch ")", "other"},           // cut short
      {R"({"event":"disp\u0061tch"})", "other"},      // escaped: no known name needs one
      {R"({"evt":"dispatch"})", "other"},
      {R"(["event","dispatch"])", "other"},
      {"line one\nline two", "other"},
      {"", "other"},
      {R"({"a":)", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(c.body), c.kind) << c.body;
    // Where the body is JSON and names a known event, the filter's parse
    // agrees.
    const std::string parsed = agent::notificationEventName(c.body);
    if (c.kind != "other") {
      EXPECT_EQ(parsed, c.kind) << c.body;
    }
  }
}

}  // namespace
