// Who may direct the agents through `dispatcher run`: --allow-user and
// --allow-writers against the Forgejo stand-in, repeated deliveries of one
// comment, and the dispatcher's own comments coming back through the relay.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/loopback_socket.h"

namespace {

using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::kRepo;
using service_test::kStopping;
using service_test::kToken;
using service_test::PickedUp;
using service_test::ServiceTest;
using service_test::Since;
using service_test::StopMessage;
using test_support::RecordedRequest;
using test_support::TempDir;

// A comment event; `comment_json` is already escaped for JSON.
std::string Event(int64_t issue, const std::string& user, const std::string& comment_json,
                  const std::string& repo = kRepo) {
  // For example, Event(5, "bob", "/claude stop") gives
  // {"event":"issue_comment","repo":"ambrel/orvane","issue":5,"user":"bob","comment":"/claude
  // stop"}. The user and repo are inserted as they are, so they must not need JSON escaping.
  return R"({"event":"issue_comment","repo":")" + repo + R"(","issue":)" + std::to_string(issue) +
         R"(,"user":")" + user + R"(","comment":")" + comment_json + "\"}";
}

// Carries no user, so the allow rules have no name to check. The repository is what decides
// whether the event counts.
std::string ClosedEvent(int64_t issue, const std::string& repo = kRepo) {
  return R"({"event":"pull_request_closed","repo":")" + repo + R"(","issue":)" +
         std::to_string(issue) + R"(,"status":"merged"})";
}

std::string PermissionPath(const std::string& user) {
  return "/api/v1/repos/" + std::string(kRepo) + "/collaborators/" + user + "/permission";
}

// Builds the complete log line for a refusal. The reason comes last, so passing the beginning of a
// reason gives a prefix of the line, which ForgejoDownDenies relies on.
std::string Refused(const std::string& user, int64_t issue, const std::string& reason,
                    const std::string& repo = kRepo) {
  return "dispatcher: refused /claude from user=\"" + user + "\" on issue=" +
         std::to_string(issue) + " repo=\"" + repo + "\": " + reason;
}

class AccessControlTest : public ServiceTest {
 protected:
  // The issues Forgejo received comments on, in order.
  std::vector<int64_t> CommentedIssues() const {
    std::vector<int64_t> issues;
    const std::string prefix = "/api/v1/repos/" + std::string(kRepo) + "/issues/";
    for (const RecordedRequest& request : forgejo_.requests()) {
      if (request.method != "POST") continue;
      // An EXPECT and not an ASSERT, because a fatal assertion can't be used in a function that
      // returns a value.
      EXPECT_TRUE(request.target.starts_with(prefix)) << request.target;
      // stoll stops at the first character that is not a digit, so a target that continues with
      // "5/" after the prefix yields 5.
      issues.push_back(std::stoll(request.target.substr(prefix.size())));
    }
    return issues;
  }
  // The permission lookups so far, as "user"; each must carry the token in
  // its one header.
  std::vector<std::string> Lookups() const {
    std::vector<std::string> users;
    const std::string prefix = "/api/v1/repos/" + std::string(kRepo) + "/collaborators/";
    for (const RecordedRequest& request : forgejo_.requests()) {
      if (request.method != "GET") continue;
      EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
      EXPECT_EQ(request.body, "");
      EXPECT_TRUE(request.target.starts_with(prefix)) << request.target;
      EXPECT_TRUE(request.target.ends_with("/permission")) << request.target;
      const std::string rest = request.target.substr(prefix.size());
      // Takes the part before the next slash: "wendy/permission" becomes "wendy".
      users.push_back(rest.substr(0, rest.find('/')));
    }
    return users;
  }
  // Compares whole lines, so a line that merely contains the text does not count.
  static bool Logged(const DispatcherProcess& dispatcher, const std::string& line) {
    for (const std::string& logged : dispatcher.Log()) {
      if (logged == line) return true;
    }
    return false;
  }
};

// Repeated --allow-user flags add up. The test first sends events that must be refused, then lets
// alice start work, and then checks who can end it.
TEST_F(AccessControlTest, AllowUserLetsOnlyTheNamedUsersDirectTheAgents) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {"--allow-user", "alice", "--allow-user", "bob"});
  EXPECT_FALSE(Logged(dispatcher, service_test::kOpenAccessWarning));
  const std::string self = SelfURL(dispatcher);

  // Names are compared with case, so "Alice" is not "alice". An empty user has a reason of its
  // own, and a listed user is still refused for another repository.
  const struct {
    std::string event;
    std::string refusal;  // "" when acted on
  } refused[] = {
      {Event(5, "mallory", "/claude fix it"), Refused("mallory", 5, "not in --allow-user")},
      {Event(5, "Alice", "/claude fix it"), Refused("Alice", 5, "not in --allow-user")},
      {Event(5, "", "/claude fix it"), Refused("", 5, "no user")},
      {Event(5, "alice", "/claude fix it", "ambrel/other"),
       Refused("alice", 5, "not the dispatcher's repository \"ambrel/orvane\"", "ambrel/other")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.event);
    dispatcher.Deliver(c.event);
    EXPECT_TRUE(Logged(dispatcher, c.refusal));
  }
  // A refusal is visible in the log alone: the slot is not called and no comment is posted.
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
  EXPECT_EQ(CommentedIssues(), std::vector<int64_t>{});

  dispatcher.Deliver(Event(5, "alice", "/claude fix it"));
  // The earlier refusals for issue 5 don't get in the way: the listed user's request for the right
  // repository is dispatched.
  ASSERT_EQ(slot.messages(), std::vector<std::string>{service_test::DispatchMessage(
                                 self, "fix it", 5, "", "alice")});
  // Stopping is directing too: others cannot stop alice's work.
  for (const std::string& stop : {std::string("/claude stop"), std::string("/claude cancel")}) {
    dispatcher.Deliver(Event(5, "mallory", stop));
    // bob is on the list, so it is the other repository that gets this one refused.
    dispatcher.Deliver(Event(5, "bob", stop, "ambrel/other"));
  }
  dispatcher.Deliver(ClosedEvent(5, "ambrel/other"));
  EXPECT_TRUE(Logged(dispatcher,
                     "dispatcher: ignoring pull_request_closed for repo=\"ambrel/other\" (not "
                     "\"ambrel/orvane\")"));
  // Still the one dispatch message and the one acknowledgement: none of the stops or the foreign
  // close reached the slot or Forgejo.
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(CommentedIssues(), std::vector<int64_t>{5});
  EXPECT_NE(dispatcher.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);

  // A closed pull request comes from Forgejo, not from a commenter.
  dispatcher.Deliver(ClosedEvent(5));
  EXPECT_EQ(slot.messages().back(), StopMessage(5));
  EXPECT_EQ(dispatcher.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);
  dispatcher.Deliver(Event(6, "bob", "/claude stop"));
  // Issue 6 had no work running, yet bob's stop is answered with a comment. The close of issue 5
  // added none, otherwise 5 would appear twice.
  EXPECT_EQ(CommentedIssues(), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(Lookups(), std::vector<std::string>{});  // names alone ask Forgejo nothing
}

// Runs each kind of answer once, then repeats some users to see which answers are remembered.
// write, admin and owner pass; lower permissions and failed lookups refuse.
TEST_F(AccessControlTest, AllowWritersFollowsForgejosAnswer) {
  const struct {
    std::string user;
    int status;
    std::string body;
    std::string refusal;  // "" when allowed
  } cases[] = {
      {"wendy", 200, R"({"permission":"write","role_name":"write","user":{"login":"wendy"}})", ""},
      {"adam", 200, R"({"permission":"admin","role_name":"admin","user":{}})", ""},
      {"olga", 200, R"({"permission":"owner","role_name":"owner","user":{}})", ""},
      {"rita", 200, R"({"permission":"read","role_name":"read","user":{}})",
       "permission \"read\" on the repository is below write"},
      {"nemo", 200, R"({"permission":"none","role_name":"none","user":{}})",
       "permission \"none\" on the repository is below write"},
      {"ghost", 404, R"({"message":"user does not exist"})",
       "permission lookup failed: Forgejo returned HTTP 404"},
      {"oops", 500, "internal error", "permission lookup failed: Forgejo returned HTTP 500"},
      {"nosy", 403, R"({"message":"token is not an admin"})",
       "permission lookup failed: Forgejo returned HTTP 403"},
  };
  // The replies are in place before the dispatcher starts. Each user has a separate path, so the
  // replies don't affect one another.
  for (const auto& c : cases) forgejo_.SetReply(PermissionPath(c.user), c.status, c.body);
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--allow-writers"});
  EXPECT_FALSE(Logged(dispatcher, service_test::kOpenAccessWarning));
  // The first allowed request takes the slot, later ones queue; either way
  // the issue gets an acknowledgement, and a refused one gets nothing.
  std::vector<int64_t> acknowledged;
  std::vector<std::string> asked;
  // Raised before use, so wendy gets issue 11, adam 12, olga 13, and so on up to nosy with 18.
  // acknowledged ends as 11, 12, 13.
  int64_t issue = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ++issue;
    dispatcher.Deliver(Event(issue, c.user, "/claude do " + c.user));
    asked.push_back(c.user);
    if (c.refusal.empty()) {
      acknowledged.push_back(issue);
    } else {
      EXPECT_TRUE(Logged(dispatcher, Refused(c.user, issue, c.refusal)))
          << ::testing::PrintToString(dispatcher.Log());
    }
    // Comparing the full lists on every round catches an extra comment or lookup at the user who
    // caused it.
    EXPECT_EQ(CommentedIssues(), acknowledged);
    EXPECT_EQ(Lookups(), asked);
  }
  // There is a single slot: wendy's request took it, while adam's and olga's were acknowledged and
  // are waiting.
  EXPECT_EQ(slot.messages().size(), 1u);

  // A burst from one user costs one lookup while the answer is fresh;
  // failures are not remembered, so each refused one asks again.
  for (int i = 0; i < 4; ++i) {
    dispatcher.Deliver(Event(40 + i, "wendy", "/claude more " + std::to_string(i)));
    dispatcher.Deliver(Event(40 + i, "rita", "/claude more " + std::to_string(i)));
    dispatcher.Deliver(Event(40 + i, "ghost", "/claude more " + std::to_string(i)));
  }
  // Skips the eight lookups of the loop above. wendy and rita cause no new ones, so a refusal
  // based on a real answer is remembered just like a permission.
  const std::vector<std::string> later = Since(Lookups(), asked.size());
  EXPECT_EQ(later, (std::vector<std::string>{"ghost", "ghost", "ghost", "ghost"}));
  // These are wendy's four requests on issues 40 to 43. rita and ghost used the same issues and
  // got no comment.
  EXPECT_EQ(Since(CommentedIssues(), acknowledged.size()), (std::vector<int64_t>{40, 41, 42, 43}));

  // Someone who is not a writer cannot stop a writer's work either.
  dispatcher.Deliver(Event(11, "rita", "/claude stop"));
  // Issue 11 is the one wendy's work runs on, so an obeyed stop would have sent the slot a second
  // message.
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_NE(dispatcher.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);
}

TEST_F(AccessControlTest, EitherRuleLetsAUserThrough) {
  // A lookup for alice would fail, so she can pass by her name alone.
  forgejo_.SetReply(PermissionPath("alice"), 404, R"({"message":"not found"})");
  forgejo_.SetReply(PermissionPath("wendy"), 200, R"({"permission":"write"})");
  forgejo_.SetReply(PermissionPath("rita"), 200, R"({"permission":"read"})");
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--allow-user", "alice", "--allow-writers"});
  // Stop requests are enough here: they are acknowledged even when no work is running, so the
  // comments show who got through.
  dispatcher.Deliver(Event(1, "alice", "/claude stop"));
  dispatcher.Deliver(Event(2, "wendy", "/claude stop"));
  dispatcher.Deliver(Event(3, "rita", "/claude stop"));
  EXPECT_EQ(CommentedIssues(), (std::vector<int64_t>{1, 2}));
  // When both rules are set and neither lets the user in, the line gives both reasons, joined by a
  // semicolon.
  EXPECT_TRUE(Logged(dispatcher,
                     Refused("rita", 3,
                             "not in --allow-user; permission \"read\" on the repository is "
                             "below write")));
  // A listed user needs no lookup.
  EXPECT_EQ(Lookups(), (std::vector<std::string>{"wendy", "rita"}));
}

TEST_F(AccessControlTest, ForgejoDownDenies) {
  // Holds a port that refuses connections for as long as the test runs, so the lookup fails
  // without an HTTP status.
  const test_support::LoopbackSocket down(test_support::LoopbackSocket::Mode::kRefusing);
  FakeSlot slot("slot-1");
  const std::string forgejo = "https://127.0.0.1:" + std::to_string(down.port());
  DispatcherProcess& dispatcher =
      Start({slot.flag()}, {"--allow-writers", "--forgejo-url", forgejo});
  dispatcher.Deliver(Event(4, "wendy", "/claude fix it"));
  // Ends at the colon before the connection error. The wording of that error is left open, so the
  // log is searched by prefix.
  const std::string expected = Refused("wendy", 4, "permission lookup failed: Get \"" + forgejo +
                                                       PermissionPath("wendy") + "\": ");
  bool found = false;
  for (const std::string& line : dispatcher.Log()) found = found || line.starts_with(expected);
  EXPECT_TRUE(found) << ::testing::PrintToString(dispatcher.Log());
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
}

// The counterpart of the tests above: an event with an empty user and another repository is
// dispatched, and a close for that repository stops the work.
TEST_F(AccessControlTest, WithoutRulesAnyCommenterAndRepositoryIsServedAfterAWarning) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  // The warning has to be the first line of the log, ahead of anything about events.
  EXPECT_EQ(dispatcher.Log().front(), service_test::kOpenAccessWarning);
  dispatcher.Deliver(Event(5, "", "/claude fix it", "ambrel/other"));
  EXPECT_EQ(slot.messages(), std::vector<std::string>{service_test::DispatchMessage(
                                 SelfURL(dispatcher), "fix it", 5, "", "", "ambrel/other")});
  dispatcher.Deliver(ClosedEvent(5, "ambrel/other"));
  EXPECT_EQ(slot.messages().back(), StopMessage(5, "ambrel/other"));
  // Without --allow-writers there is no reason to ask Forgejo about permissions.
  EXPECT_EQ(Lookups(), std::vector<std::string>{});
}

TEST_F(AccessControlTest, ARepeatedCommentIsHandledOnceWithinTheWindow) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  dispatcher.Deliver(Event(7, "alice", "/claude fix it"));
  dispatcher.Deliver(Event(7, "alice", "/claude fix it"));
  EXPECT_TRUE(Logged(dispatcher,
                     "dispatcher: ignoring duplicate comment from user=\"alice\" on issue=7 "
                     "repo=\"ambrel/orvane\""));
  // The repeat is dropped before it reaches the slot or posts a second acknowledgement.
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(CommentedIssues(), std::vector<int64_t>{7});
  // Any difference in user, issue, text or repository makes it another one.
  dispatcher.Deliver(Event(7, "bob", "/claude fix it"));
  dispatcher.Deliver(Event(7, "alice", "/claude fix it!"));
  dispatcher.Deliver(Event(8, "alice", "/claude stop"));
  dispatcher.Deliver(Event(7, "alice", "/claude stop"));
  dispatcher.Deliver(Event(7, "alice", "/claude stop"));  // a repeat again
  // In order: alice's request, bob's, alice's with the exclamation mark, the stop on issue 8 and
  // the stop on issue 7. The final repeat adds nothing.
  EXPECT_EQ(CommentedIssues(), (std::vector<int64_t>{7, 7, 7, 8, 7}));
  // The stop on issue 8 is acknowledged but sends the slot no message, because no work runs for
  // that issue.
  EXPECT_EQ(slot.messages().size(), 4u);  // dispatch, two follow-ups, stop
  EXPECT_EQ(slot.messages().back(), StopMessage(7));
}

TEST_F(AccessControlTest, ARepeatedCommentIsHandledAgainAfterTheWindow) {
  // The slot address needs no listener, since a stop with no work running does not use a slot. The
  // window is set to one second to keep the test short.
  DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"}, {"--duplicate-window", "1s"});
  dispatcher.Deliver(Event(9, "alice", "/claude stop"));
  ASSERT_EQ(CommentedIssues(), std::vector<int64_t>{9});
  // Repeats inside the second are dropped and do not extend it; one comes
  // through once it has passed.
  EXPECT_TRUE(service_test::WaitUntil(
      [&] {
        dispatcher.Deliver(Event(9, "alice", "/claude stop"));
        // Much shorter than the window, so several repeats fall inside it. If a dropped repeat
        // renewed the window, none would ever get through and the wait would time out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CommentedIssues().size() == 2;
      },
      std::chrono::seconds(10)));
}

// The acknowledgement quotes the request, and a request can hold a second
// "/claude": fed back through the relay it must not stop the work it began.
TEST_F(AccessControlTest, TheDispatchersOwnCommentIsNeverObeyed) {
  FakeSlot slot("slot-1");
  // bot is on the list, so its comment can't be turned away by the access rule. What is left to
  // stop it is the check for the dispatcher's own comments.
  DispatcherProcess& dispatcher = Start({slot.flag()}, {"--allow-user", "alice", "--allow-user", "bot"});
  // Everything after the first "/claude" is one request, so the second one is passed on as text
  // and does not stop anything.
  dispatcher.Deliver(Event(12, "alice", "/claude fix it, then /claude stop"));
  ASSERT_EQ(slot.messages().size(), 1u);
  // The same text the dispatcher is expected to have posted on issue 12. The check matches the
  // issue together with the words, as the delivery on issue 13 shows.
  const std::string ack = PickedUp("slot-1", "fix it, then /claude stop");
  dispatcher.Deliver(Event(12, "bot", ack));
  EXPECT_TRUE(Logged(dispatcher,
                     "dispatcher: ignoring own comment on issue=12 repo=\"ambrel/orvane\""));
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_NE(dispatcher.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);
  EXPECT_EQ(CommentedIssues(), std::vector<int64_t>{12});
  // The same words on another issue were never posted there: a command.
  dispatcher.Deliver(Event(13, "bot", ack));
  EXPECT_EQ(CommentedIssues(), (std::vector<int64_t>{12, 13}));
}

// After a restart a delivery can still bring back an acknowledgement that
// quotes "/claude stop", from the token's own account, which under
// --allow-writers is an admin. Either of two things keeps it from being
// obeyed: the account's login, asked of Forgejo at start-up, and the
// memory of posted comments, kept in the state file. Each case takes one
// away.
TEST_F(AccessControlTest, OwnCommentsAreNotObeyedAfterARestart) {
  const std::string bot = "orvane-bot";
  forgejo_.SetReply(PermissionPath("someone"), 200, R"({"permission":"write"})");
  forgejo_.SetReply(PermissionPath(bot), 200, R"({"permission":"admin"})");
  const std::string own_ack = PickedUp("slot-1", "document /claude stop");
  const struct {
    std::string what;
    bool writers;
    bool login_known;     // the second start learns the token's user
    std::string comment;  // what the bot's account brings back
    std::string ignored;  // the line saying why it is not obeyed
  } cases[] = {
      {"memory, open", false, false, own_ack,
       "dispatcher: ignoring own comment on issue=21 repo=\"ambrel/orvane\""},
      {"memory, writers", true, false, own_ack,
       "dispatcher: ignoring own comment on issue=21 repo=\"ambrel/orvane\""},
      // Words the memory never held: known by the account alone.
      {"login, open", false, true, "/claude stop",
       "dispatcher: ignoring /claude from own user=\"orvane-bot\" on issue=21 "
       "repo=\"ambrel/orvane\""},
      {"login, writers", true, true, "/claude stop",
       "dispatcher: ignoring /claude from own user=\"orvane-bot\" on issue=21 "
       "repo=\"ambrel/orvane\""},
  };
  std::size_t asked_who = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asked_who += c.login_known ? 2 : 1;
    TempDir state;
    const std::vector<std::string> persist = {"--state-file", state.path() + "/state.json"};
    std::vector<std::string> flags = persist;
    if (c.writers) flags.push_back("--allow-writers");
    FakeSlot slot("slot-1");
    forgejo_.SetOwnUser(bot);
    {
      DispatcherProcess& first = Start({slot.flag()}, flags);
      first.Deliver(Event(21, "someone", "/claude document /claude stop"));
      ASSERT_EQ(slot.messages().size(), 1u);
      ASSERT_EQ(first.Stop(), 0);
    }
    // Without an answer about the token's user, the text memory alone.
    forgejo_.SetOwnUser(c.login_known ? bot : "");
    DispatcherProcess& second = Start({slot.flag()}, flags);
    if (!c.login_known) {
      EXPECT_TRUE(Logged(second,
                         "dispatcher: warning: could not learn the token's own user (Forgejo "
                         "returned HTTP 404); own comments are recognised by their text only"))
          << ::testing::PrintToString(second.Log());
    }
    ASSERT_TRUE(second.WaitForLog(
        "dispatcher: load: restored slot slot-1 busy (issue=21 repo=ambrel/orvane)"));
    const std::size_t comments = CommentedIssues().size();
    second.Deliver(Event(21, bot, c.comment));
    EXPECT_TRUE(Logged(second, c.ignored)) << ::testing::PrintToString(second.Log());
    EXPECT_EQ(slot.messages().size(), 1u) << "the slot was told to stop";
    EXPECT_NE(second.Call("GET", "/slots").body.find("\"status\":\"busy\""), std::string::npos);
    EXPECT_EQ(CommentedIssues().size(), comments);
    // The same words from a person are a command, so the check above
    // could have failed.
    second.Deliver(Event(21, "someone", "/claude stop"));
    EXPECT_EQ(slot.messages().size(), 2u);
    EXPECT_EQ(slot.messages().back(), StopMessage(21));
    ASSERT_EQ(second.Stop(), 0);
  }
  // Each start that got an answer asked once who the token is.
  EXPECT_EQ(forgejo_.own_user_requests().size(), asked_who);
}

// Both memories keep at most 1000 entries: a flood of distinct comments
// pushes the oldest out.
TEST_F(AccessControlTest, BothMemoriesStayBounded) {
  DispatcherProcess& dispatcher = Start({"slot-1=http://127.0.0.1:1"});
  // Each stop, with nothing to stop, is acknowledged with the same words
  // on its own issue.
  for (int issue = 1; issue <= 1001; ++issue) {
    const service_test::RawReply reply =
        dispatcher.Call("POST", "/wakeup", Event(issue, "alice", "/claude stop"));
    ASSERT_EQ(reply.status, 200) << reply;
  }
  const std::string own_first = "dispatcher: ignoring own comment on issue=1 repo=\"ambrel/orvane\"";
  const std::string own_last = "dispatcher: ignoring own comment on issue=1001 repo=\"ambrel/orvane\"";
  dispatcher.Deliver(Event(1, "bot", service_test::kNothingToStop));
  dispatcher.Deliver(Event(1001, "bot", service_test::kNothingToStop));
  EXPECT_FALSE(Logged(dispatcher, own_first));
  EXPECT_TRUE(Logged(dispatcher, own_last));

  const std::size_t before = forgejo_.requests().size();
  dispatcher.Deliver(Event(1001, "alice", "/claude stop"));  // still remembered
  EXPECT_EQ(forgejo_.requests().size(), before);
  dispatcher.Deliver(Event(1, "alice", "/claude stop"));  // forgotten: handled again
  EXPECT_TRUE(WaitForComments(before + 1));
  EXPECT_EQ(forgejo_.requests().size(), before + 1);
}


TEST_F(AccessControlTest, DuplicateWindowMustBePositive) {
  // Zero and a negative duration both parse, so it is the range check that has to reject them.
  for (const std::string window : {"0", "-5s"}) {
    const test_support::ProcessResult run = test_support::RunOrvane(
        RunArgs(0, {"slot-1=http://127.0.0.1:1"},
                {"--duplicate-window", window}),
        Options());
    service_test::ExpectFailure(run, "--duplicate-window must be positive");
  }
  // The bad flag is rejected before the relay is contacted at all.
  EXPECT_EQ(relay_.requests().size(), 0u);
}

}  // namespace
