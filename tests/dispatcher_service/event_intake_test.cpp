// Events delivered to the dispatcher's /wakeup: what each form of /claude
// comment makes a slot and the issue receive, and how the endpoint answers
// what is not an event it can use.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

using service_test::CommentCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::ExpectTextError;
using service_test::FakeSlot;
using service_test::kStopping;
using service_test::PickedUp;
using service_test::RawReply;
using service_test::ServiceTest;
using service_test::Since;
using service_test::StopMessage;

using EventIntakeTest = ServiceTest;

enum class Outcome { kAssign, kStop, kIgnore };

TEST_F(EventIntakeTest, EachCommentFormReachesTheSlotAndTheIssue) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  const std::string self = SelfURL(dispatcher);
  // Comments and intents as JSON string contents.
  const struct {
    std::string comment;
    Outcome outcome;
    std::string intent;
  } cases[] = {
      {"/claude fix the flaky test", Outcome::kAssign, "fix the flaky test"},
      {"Please /CLAUDE   add retries  \\nThanks", Outcome::kAssign, "add retries"},
      {"/claude", Outcome::kAssign, "(no specific instructions)"},
      {"/claude    ", Outcome::kAssign, "(no specific instructions)"},
      {"/claude\\nupdate the docs", Outcome::kAssign, "update the docs"},
      {"/claude stop", Outcome::kStop, ""},
      {"/Claude CANCEL", Outcome::kStop, ""},
      {"/claude  Stop  \\nlater", Outcome::kStop, ""},
      {"/claude stop now", Outcome::kAssign, "stop now"},
      {"/claude please cancel", Outcome::kAssign, "please cancel"},
      {"/claudette help", Outcome::kAssign, "tte help"},
      {"first /claude a\\nsecond /claude b", Outcome::kAssign, "a"},
      {"no command here", Outcome::kIgnore, ""},
      {"/ claude fix it", Outcome::kIgnore, ""},
      // Unicode blanks around the text, a CR before the cut, a blank line
      // between marker and text.
      {"/claude\u00a0\u2003tidy up\u0085", Outcome::kAssign, "tidy up"},
      {"/claude go\\r\\nmore", Outcome::kAssign, "go"},
      {"/CLAUDE\\n\\n\\t cancel \\r\\nnot this", Outcome::kStop, ""},
      // Letter case is Unicode's: the long s is an s.
      {"/claude \u017fTOP", Outcome::kStop, ""},
      // What the slot's agent reads is escaped like all our JSON.
      {"/claude fix <b> & \\\"quotes\\\"", Outcome::kAssign,
       "fix \\u003cb\\u003e \\u0026 \\\"quotes\\\""},
  };
  int64_t issue = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    ++issue;
    const std::string title = "Issue <" + std::to_string(issue) + ">";
    const std::string title_json = "Issue \\u003c" + std::to_string(issue) + "\\u003e";
    if (c.outcome == Outcome::kStop) {
      // Make the slot busy on the issue first.
      dispatcher.Deliver(CommentEvent(issue, "/claude begin", title));
      ASSERT_EQ(slot.messages().back(), DispatchMessage(self, "begin", issue, title_json));
    }
    std::size_t calls = slot.calls().size();
    std::size_t comments = Comments().size();
    std::size_t log = dispatcher.Log().size();
    dispatcher.Deliver(CommentEvent(issue, c.comment, title));

    switch (c.outcome) {
      case Outcome::kAssign:
        EXPECT_EQ(slot.calls(calls),
                  (std::vector<std::string>{
                      "GET /healthz",
                      "POST /wakeup " + DispatchMessage(self, c.intent, issue, title_json)}));
        EXPECT_EQ(slot.peer().requests().back().Header("Content-Type"), "application/json");
        EXPECT_EQ(Since(Comments(), comments),
                  std::vector<std::string>{CommentCall(issue, PickedUp("slot-1", c.intent))});
        EXPECT_EQ(Since(dispatcher.Log(), log),
                  std::vector<std::string>{"dispatcher: assigned issue=" + std::to_string(issue) +
                                           " repo=ambrel/orvane to slot=slot-1"});
        break;
      case Outcome::kStop: {
        EXPECT_EQ(slot.calls(calls), std::vector<std::string>{"POST /wakeup " + StopMessage(issue)});
        EXPECT_EQ(Since(Comments(), comments),
                  std::vector<std::string>{CommentCall(issue, kStopping)});
        EXPECT_EQ(Since(dispatcher.Log(), log),
                  std::vector<std::string>{"dispatcher: slot slot-1 marked free after stop"});
        // Stopping again finds no busy slot, and the issue is told so.
        // Asked by someone else: the same comment again would be a repeated
        // delivery, which is not acted on.
        calls = slot.calls().size();
        comments = Comments().size();
        log = dispatcher.Log().size();
        std::string again = CommentEvent(issue, c.comment, title);
        again.replace(again.find("\"someone\""), 9, "\"someone-else\"");
        dispatcher.Deliver(again);
        EXPECT_EQ(slot.calls(calls), std::vector<std::string>{});
        EXPECT_EQ(Since(Comments(), comments),
                  std::vector<std::string>{CommentCall(issue, service_test::kNothingToStop)});
        EXPECT_EQ(Since(dispatcher.Log(), log),
                  std::vector<std::string>{"dispatcher: no busy slot found for stop: "
                                           "repo=ambrel/orvane issue=" +
                                           std::to_string(issue)});
        break;
      }
      case Outcome::kIgnore:
        EXPECT_EQ(slot.calls(calls), std::vector<std::string>{});
        EXPECT_EQ(Since(Comments(), comments), std::vector<std::string>{});
        EXPECT_EQ(Since(dispatcher.Log(), log), std::vector<std::string>{});
        break;
    }
    // Back to a free slot for the next comment.
    const RawReply freed = dispatcher.Call("POST", "/slot/free", R"({"slot":"slot-1"})");
    ASSERT_EQ(freed.status, 200) << freed;
  }
}

TEST_F(EventIntakeTest, AnEventWithoutIssueTitleOrUserStillCarriesThem) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  forgejo_.SetReply("/api/v1/repos/o/n/issues/0/comments", 201, "{}");
  // The repository is taken as delivered, not checked against --repo.
  dispatcher.Deliver(R"({"event":"issue_comment","repo":"o/n","comment":"/claude x"})");
  EXPECT_EQ(slot.messages(),
            std::vector<std::string>{DispatchMessage(SelfURL(dispatcher), "x", 0, "", "", "o/n")});
  EXPECT_EQ(Comments(), std::vector<std::string>{CommentCall(0, PickedUp("slot-1", "x"), "o/n")});
  // Issue 0 is an issue like any other: a second request is its follow-up.
  dispatcher.Deliver(R"({"event":"issue_comment","repo":"o/n","comment":"/claude y"})");
  EXPECT_EQ(slot.calls().back(),
            "POST /wakeup " + DispatchMessage(SelfURL(dispatcher), "y", 0, "", "", "o/n"));
  EXPECT_EQ(Comments().back(),
            CommentCall(0, "**slot-1** received your follow-up: y", "o/n"));
}

TEST_F(EventIntakeTest, WakeupAnswersAndLogs) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  // A valid document of exactly `size` bytes.
  const auto document = [](std::size_t size) {
    const std::string head = R"({"event":"big","title":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string error;                // the text of an error reply
    std::vector<std::string> logged;  // the lines it adds to the log
  } cases[] = {
      {"GET", "", 405, "method not allowed", {}},
      {"PUT", "{}", 405, "method not allowed", {}},
      {"HEAD", "", 405, "method not allowed", {}},
      {"post", "{}", 405, "method not allowed", {}},
      {"POST", "", 400, "invalid JSON", {}},
      {"POST", "not json", 400, "invalid JSON", {}},
      {"POST", R"({"issue":"5"})", 400, "invalid JSON", {}},
      {"POST", R"({"event":"issue_comment","issue":1.5})", 400, "invalid JSON", {}},
      {"POST", R"({"event":"x"} {})", 400, "invalid JSON", {}},
      {"POST", R"({"event":"issue_comment")", 400, "invalid JSON", {}},
      {"POST", document(65537), 400, "invalid JSON", {}},
      {"POST", document(65536), 200, "", {R"(dispatcher: ignoring event type "big")"}},
      // Only the first 65536 bytes count: the blank after them is never read.
      {"POST", document(65536) + " ", 200, "", {R"(dispatcher: ignoring event type "big")"}},
      {"POST", "null", 200, "", {R"(dispatcher: ignoring event type "")"}},
      {"POST", "{}", 200, "", {R"(dispatcher: ignoring event type "")"}},
      {"POST", R"({"event":"Issue_Comment","repo":"ambrel/orvane","issue":5,"comment":"/claude x"})",
       200, "", {R"(dispatcher: ignoring event type "Issue_Comment")"}},
      {"POST", R"({"event":"a\"b\tc\\"})", 200, "",
       {R"(dispatcher: ignoring event type "a\"b\tc\\")"}},
      {"POST",
       R"({"event":"action_run","repo":"ambrel/orvane","branch":"feat/x","status":"success","comment":"/claude go"})",
       200, "",
       {"dispatcher: action_run event repo=ambrel/orvane branch=feat/x status=success (no action)"}},
      // Member names match without regard to case when no exact one is there.
      {"POST", R"({"EVENT":"action_run","Repo":"o/n","BRANCH":"b","Status":"failure"})", 200, "",
       {"dispatcher: action_run event repo=o/n branch=b status=failure (no action)"}},
      {"POST", R"({"event":"action_run"})", 200, "",
       {"dispatcher: action_run event repo= branch= status= (no action)"}},
      {"POST", R"({"event":"issue_comment","repo":"ambrel/orvane","issue":5,"comment":"hello"})",
       200, "", {}},
      {"POST", R"({"event":"pull_request_closed","repo":"ambrel/orvane","issue":9,"status":"merged"})",
       200, "",
       {std::string("dispatcher: PR#9 merged in repo=ambrel/orvane ") + service_test::kEmDash +
            " stopping any assigned slot",
        "dispatcher: no busy slot found for stop: repo=ambrel/orvane issue=9"}},
      {"POST", R"({"event":"pull_request_closed","repo":"o/n","issue":3})", 200, "",
       {std::string("dispatcher: PR#3  in repo=o/n ") + service_test::kEmDash +
            " stopping any assigned slot",
        "dispatcher: no busy slot found for stop: repo=o/n issue=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 100));
    const std::size_t log = dispatcher.Log().size();
    const RawReply reply = dispatcher.Call(c.method, "/wakeup", c.body);
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << reply;
      EXPECT_EQ(reply.body, "");
    } else {
      ExpectTextError(reply, c.status, c.error, c.method == "HEAD");
    }
    EXPECT_EQ(Since(dispatcher.Log(), log), c.logged);
  }
  // The query string plays no part in routing.
  EXPECT_EQ(dispatcher.Call("POST", "/wakeup?from=relay", "null").status, 200);
  // None of these was work for a slot or the issue.
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
  EXPECT_EQ(forgejo_.requests().size(), 0u);
  EXPECT_EQ(relay_.requests().size(), 1u);  // the registration alone
}

// A closed pull request stops the slot working on it, without a comment.
TEST_F(EventIntakeTest, ClosedPullRequestStopsItsSlot) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  dispatcher.Deliver(CommentEvent(44, "/claude review"));
  ASSERT_EQ(Comments().size(), 1u);
  const std::size_t log = dispatcher.Log().size();
  dispatcher.Deliver(R"({"event":"pull_request_closed","repo":"ambrel/orvane","issue":44,"status":"closed"})");
  EXPECT_EQ(slot.messages().back(), StopMessage(44));
  EXPECT_EQ(Since(dispatcher.Log(), log),
            (std::vector<std::string>{std::string("dispatcher: PR#44 closed in repo=ambrel/orvane ") +
                                          service_test::kEmDash + " stopping any assigned slot",
                                      "dispatcher: slot slot-1 marked free after stop"}));
  EXPECT_EQ(Comments().size(), 1u);
  EXPECT_EQ(dispatcher.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);
}

}  // namespace
