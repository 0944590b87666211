// The identity check and the message post, against a real listener.
#include <gtest/gtest.h>

#include "dispatcher/event_json.h"
#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {

// Only status 200 can pass, so 204 fails too, and a 500 fails even with the right name. After a
// 200 the body can only reject by giving a different, non-empty name: an unreadable body or a
// missing name passes. The member is found whatever its case, as "Slot" shows, but its value is
// compared exactly, so "SLOT-1" is a mismatch.
TEST_F(DispatcherTest, IdentityCheckRejectsOnlyAnotherNameOrAFailedCall) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" when the check passes
  };
  const Case cases[] = {
      {200, "", ""},
      {200, "<html>not json</html>", ""},
      {200, R"({"status":"ok"})", ""},
      {200, R"({"slot":""})", ""},
      {200, R"({"slot":7})", ""},  // not readable as the record: passes
      {200, R"({"status":"ok","slot":"slot-1"})", ""},
      {200, R"({"Slot":"slot-2"})", R"(identity mismatch: expected "slot-1", got "slot-2")"},
      {200, R"({"slot":"SLOT-1"})", R"(identity mismatch: expected "slot-1", got "SLOT-1")"},
      {200, R"({"slot":"a\nb"})", R"(identity mismatch: expected "slot-1", got "a\nb")"},
      {204, "", "healthz returned 204"},
      {500, R"({"slot":"slot-1"})", "healthz returned 500"},
  };
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()}, false);
  const dispatcher::SlotConfig state = slot.config();
  for (const Case& c : cases) {
    slot.peer().SetReply("/healthz", c.status, c.body);
    // A passed check has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(d->verifySlotIdentity(state).message(), c.error) << c.status << " " << c.body;
  }
  EXPECT_EQ(slot.peer().requests().back().method, "GET");
  EXPECT_EQ(slot.peer().requests().back().target, "/healthz");

  const dispatcher::SlotConfig down = DownSlot("slot-1");
  EXPECT_EQ(d->verifySlotIdentity(down).message(),
            "healthz unreachable: Get \"" + down.URL + "/healthz\": dial tcp " +
                down.URL.substr(7) + ": connect: connection refused");
}

TEST_F(DispatcherTest, PostCountsEveryStatusBelow300AsAccepted) {
  // Both paths are served because the last step posts to a URL that already ends in a slash.
  test_support::FakePeer slot({"/wakeup", "//wakeup"});
  auto d = Make({}, false);
  dispatcher::SlotConfig state{.Name = "slot-1", .URL = slot.url()};
  for (int status : {200, 201, 202, 204}) {
    slot.SetReply("/wakeup", status, "ignored");
    EXPECT_TRUE(d->postToSlot(state, R"({"a":1})").ok()) << status;
  }
  const auto request = slot.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/wakeup");
  EXPECT_EQ(request.body, R"({"a":1})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");

  slot.SetReply("/wakeup", 500, " boom \n");
  // The slot's body goes into the error with its outer white space removed: " boom \n" becomes
  // "boom".
  EXPECT_EQ(d->postToSlot(state, "{}").message(), "slot returned HTTP 500: boom");
  slot.SetReply("/wakeup", 300, "");
  // 300 is the first status refused. With an empty body the message still ends in the colon and
  // space.
  EXPECT_EQ(d->postToSlot(state, "{}").message(), "slot returned HTTP 300: ");

  // A trailing slash in the configured URL is kept: the path gets two.
  state.URL += "/";
  EXPECT_TRUE(d->postToSlot(state, "{}").ok());
  EXPECT_EQ(slot.requests().back().target, "//wakeup");
}

// Member names match in any case, unknown members are skipped, and null leaves the default of 0 or
// "". A wrong type in any one member rejects the whole event, as the title row shows. Numbers must
// be written as integers that fit 64 bits: 9223372036854775807 is read, one more is refused, and
// so is 7.0 despite its whole value.
TEST(WakeupEventJson, ReadsByTheRecordRules) {
  struct Case {
    const char* json;
    bool ok;
    int64_t issue;
    std::string repo;
  };
  const Case cases[] = {
      {R"({"event":"issue_comment","repo":"a/b","issue":7})", true, 7, "a/b"},
      {R"({"Issue":7,"REPO":"a/b"})", true, 7, "a/b"},
      {R"({"issue":null,"repo":null,"extra":{"deep":[1]}})", true, 0, ""},
      {R"({"issue":-3})", true, -3, ""},
      {R"({"issue":9223372036854775807})", true, INT64_MAX, ""},
      {"null", true, 0, ""},
      {R"({"issue":"7"})", false, 0, ""},
      {R"({"issue":7.5})", false, 0, ""},
      {R"({"issue":7.0})", false, 0, ""},
      {R"({"issue":9223372036854775808})", false, 0, ""},
      {R"({"repo":5})", false, 0, ""},
      {R"({"title":["x"]})", false, 0, ""},
      {R"([1])", false, 0, ""},
      {R"({"issue":7)", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto event = dispatcher::decodeWakeupEvent(c.json);
    // Fatal on a mismatch, because value() is read below for the rows that should decode.
    ASSERT_EQ(event.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(event.value().Issue, c.issue) << c.json;
    EXPECT_EQ(event.value().Repo, c.repo) << c.json;
  }
}

TEST(WakeupEventJson, WritesNonEmptyMembersInFieldOrder) {
  EXPECT_EQ(dispatcher::encodeWakeupEvent({}), R"({"event":"","repo":""})");
  EXPECT_EQ(dispatcher::encodeWakeupEvent({.Event = "action_run",
                                           .Repo = "a/b",
                                           .Issue = 3,
                                           .Title = "t",
                                           .User = "u",
                                           .Comment = "<c>",
                                           .Branch = "main",
                                           .Status = "success"}),
            R"({"event":"action_run","repo":"a/b","issue":3,"title":"t","user":"u",)"
            R"("comment":"\u003cc\u003e","branch":"main","status":"success"})");
}

}  // namespace
}  // namespace dispatcher_test
