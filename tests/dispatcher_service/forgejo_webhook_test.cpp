// Forgejo's own webhooks on the dispatcher's /forgejo: what a signed
// delivery makes the slots and the issue receive, and that nothing of an
// unsigned, missigned, repeated or unusable one is acted on.
#include <gtest/gtest.h>

#include <fstream>

#include "forgejo_delivery.h"
#include "service_fixture.h"

namespace {

using service_test::CommentCall;
using service_test::CommentDelivery;
using service_test::CommentPayload;
using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::ExpectTextError;
using service_test::FakeSlot;
using service_test::ForgejoHeaders;
using service_test::Headers;
using service_test::PickedUp;
using service_test::PostToForgejoRoute;
using service_test::PullRequestPayload;
using service_test::RawReply;
using service_test::Since;
using service_test::StopMessage;
using service_test::With;
using service_test::Without;

// Used for the dispatcher's secret file, for signing, and for the search of the log after each
// test. It must stay distinctive enough not to turn up in that log by chance.
constexpr char kSecret[] = "hook-secret-8c1f0e27";

// Gives each test a secret file and helpers that sign with the same secret, so a delivery is
// genuine unless the test alters it. Whatever a test does, its dispatchers must not have written
// the secret to stderr.
class ForgejoWebhookTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip in the base class's SetUp only leaves that function, so it has to be asked about here
    // before going on.
    if (IsSkipped()) return;
    // The file ends in a newline while Signed uses the secret without one, so signatures match
    // only if the dispatcher drops it. The temporary stream closes at the end of the statement, so
    // the file is complete before any dispatcher starts.
    std::ofstream(secret_file_) << kSecret << "\n";
  }

  void TearDown() override {
    // Done before the base class cleans up, while `started_` is still as the test left it. It
    // covers each dispatcher the test started through the fixture.
    for (const auto& process : started_) {
      EXPECT_EQ(process->child().Stderr().find(kSecret), std::string::npos) << "secret logged";
    }
    ServiceTest::TearDown();
  }

  DispatcherProcess& StartWithWebhook(const std::vector<std::string>& slots) {
    return Start(slots, {"--webhook-secret-file", secret_file_});
  }

  // The headers of a delivery of `event` signed with the dispatcher's secret.
  static Headers Signed(const std::string& event, const std::string& delivery,
                        const std::string& body, const std::string& type = "") {
    // An empty `type` stands for the event's own name, which spares most callers from giving it
    // twice.
    return ForgejoHeaders(event, type.empty() ? event : type, delivery, body, kSecret);
  }

  static RawReply Post(const DispatcherProcess& dispatcher, const Headers& headers,
                       const std::string& body) {
    return PostToForgejoRoute(dispatcher.port(), headers, body);
  }
  // Delivers a signed `body` and expects it handled.
  static void Deliver(const DispatcherProcess& dispatcher, const std::string& event,
                      const std::string& delivery, const std::string& body) {
    // The same `body` is signed and sent. Status 200 with an empty body says only that the
    // delivery was taken: ignored and repeated ones get it too, so tests must look at the slot,
    // the comments or the log for the effect.
    const RawReply reply = Post(dispatcher, Signed(event, delivery, body), body);
    EXPECT_EQ(reply.status, 200) << reply;
    EXPECT_EQ(reply.body, "") << reply;
  }

  // This initialiser reads `home_`, which is ready because base class members are constructed
  // before those of the derived class.
  std::string secret_file_ = home_.path() + "/webhook-secret";
};

// One delivery goes through three stages: acted on, repeated under the same id, then followed by
// new ids. The later expectations build on the slot still being busy with issue 7, so the stages
// cannot be reordered.
TEST_F(ForgejoWebhookTest, ASignedCommentIsActedOnOnceWhateverRepeatsIt) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = StartWithWebhook({slot.flag()});
  EXPECT_TRUE(dispatcher.WaitForLog("dispatcher: accepting signed Forgejo webhooks at /forgejo"));
  const std::string self = SelfURL(dispatcher);
  const std::string intent = "fix the \\u003clogin\\u003e page";
  const std::string body = CommentPayload({.body_json = "/claude " + intent});
  Deliver(dispatcher, "issue_comment", "5f0c9e0a-0001", body);
  // The complete list is compared, so it also shows that the slot's health is asked before the
  // work is sent, and that the work is sent once.
  EXPECT_EQ(slot.calls(), (std::vector<std::string>{
                              "GET /healthz",
                              "POST /wakeup " + DispatchMessage(self, intent, 7, "Login broken",
                                                                "alice")}));
  EXPECT_EQ(Comments(), std::vector<std::string>{CommentCall(7, PickedUp("slot-1", intent))});

  // The same delivery played again, and its id on another comment: a replay
  // is known by the id alone.
  const std::size_t calls = slot.calls().size();
  const std::size_t log = dispatcher.Log().size();
  Deliver(dispatcher, "issue_comment", "5f0c9e0a-0001", body);
  // This one has a fresh comment id, a new command and a valid signature, so the reused delivery
  // id is the only thing left to stop it.
  Deliver(dispatcher, "issue_comment", "5f0c9e0a-0001",
          CommentPayload({.comment_id = 4243, .body_json = "/claude and the logout page"}));
  EXPECT_EQ(slot.calls(calls), std::vector<std::string>{});
  EXPECT_EQ(Comments().size(), 1u);
  // One identical line for each of the two repeats, and nothing else.
  EXPECT_EQ(Since(dispatcher.Log(), log),
            std::vector<std::string>(
                2, R"(dispatcher: ignoring repeated Forgejo delivery "5f0c9e0a-0001")"));

  // New deliveries, under Gitea's header names alone and under GitHub's
  // signature header, are follow-ups on the issue; one on a pull request
  // names the pull request.
  const std::string gitea_body =
      CommentPayload({.comment_id = 4244, .body_json = "/claude also the logout page"});
  // Only the X-Gitea- headers, the user agent and the content type remain, so event, delivery id
  // and signature must all be found under Gitea's names.
  ASSERT_EQ(Post(dispatcher,
                 Without(Signed("issue_comment", "5f0c9e0a-0002", gitea_body),
                         {"X-Forgejo-", "X-Gogs-", "X-GitHub-", "X-Hub-"}),
                 gitea_body)
                .status,
            200);
  const std::string hub_body =
      CommentPayload({.comment_id = 4245, .body_json = "/claude and the help page"});
  // The event and delivery headers stay under every name; only the signatures are thinned out to
  // the two X-Hub ones. Since SHA-1 alone is refused, as the next test shows, it is
  // X-Hub-Signature-256 that counts here.
  ASSERT_EQ(Post(dispatcher,
                 Without(Signed("issue_comment", "5f0c9e0a-0003", hub_body),
                         {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Gogs-Signature"}),
                 hub_body)
                .status,
            200);
  // No "GET /healthz" appears this time: a follow-up goes straight to the slot already working on
  // the issue.
  EXPECT_EQ(slot.calls(calls),
            (std::vector<std::string>{
                "POST /wakeup " + DispatchMessage(self, "also the logout page", 7, "Login broken",
                                                  "alice"),
                "POST /wakeup " + DispatchMessage(self, "and the help page", 7, "Login broken",
                                                  "alice")}));
  // Skips the first comment, the one that announced the pick-up.
  EXPECT_EQ(Since(Comments(), 1),
            (std::vector<std::string>{
                CommentCall(7, "**slot-1** received your follow-up: also the logout page"),
                CommentCall(7, "**slot-1** received your follow-up: and the help page")}));
}

TEST_F(ForgejoWebhookTest, NothingWithoutAValidSignatureIsActedOn) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = StartWithWebhook({slot.flag()});
  const std::string delivery = "77aa01b2-refused";
  const std::string body = CommentPayload({.body_json = "/claude fix it"});
  const Headers good = Signed("issue_comment", delivery, body);
  std::string flipped = good[5].second;  // X-Forgejo-Signature
  // Guards the fixed index: if the header order changes, the test stops here instead of altering
  // some other header and passing for the wrong reason.
  ASSERT_EQ(good[5].first, "X-Forgejo-Signature");
  // A '0' becomes '1' and any other digit becomes '0', so the value is sure to differ while
  // staying 64 valid hex digits.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The filler alone is 1,048,576 bytes, so with the JSON around it the body exceeds 1 MiB. It is
  // signed correctly below, which leaves its size as the only reason to refuse it.
  const std::string big = CommentPayload({.body_json = "/claude " + std::string(1 << 20, 'a')});
  // Every row uses the same delivery id, which the last step of the test depends on. The lengths
  // tried around the right 64 digits are 63 and 65, with the digits present all correct, so a
  // comparison of just the common part would let them through.
  const struct {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string error;
    // The default lets rows leave the method out; only the GET row sets it.
    std::string method = "POST";
  } cases[] = {
      {"no signature", Without(good, {"X-Forgejo-Signature", "X-Gitea-Signature",
                                      "X-Gogs-Signature", "X-Hub-Signature"}),
       body, 401, "missing signature"},
      {"a hook without secret", ForgejoHeaders("issue_comment", "issue_comment", delivery, body, ""),
       body, 401, "missing signature"},
      {"only the SHA-1 signature",
       Without(good, {"X-Forgejo-Signature", "X-Gitea-Signature", "X-Gogs-Signature",
                      "X-Hub-Signature-256"}),
       body, 401, "missing signature"},
      {"another secret", ForgejoHeaders("issue_comment", "issue_comment", delivery, body, "guess"),
       body, 401, "invalid signature"},
      {"the signature of another body", good,
       CommentPayload({.body_json = "/claude delete everything"}), 401, "invalid signature"},
      // The first signature header counts, even where the others are right.
      {"one digit changed", With(good, "X-Forgejo-Signature", flipped), body, 401,
       "invalid signature"},
      {"cut short", With(good, "X-Forgejo-Signature", good[5].second.substr(0, 63)), body, 401,
       "invalid signature"},
      {"one digit more", With(good, "X-Forgejo-Signature", good[5].second + "0"), body, 401,
       "invalid signature"},
      {"GET", good, body, 405, "method not allowed", "GET"},
      {"a body beyond the bound", Signed("issue_comment", delivery, big), big, 413,
       "request body too large"},
  };
  const std::size_t log = dispatcher.Log().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly because the fixture's Post has no parameter for the method.
    const RawReply reply =
        PostToForgejoRoute(dispatcher.port(), c.headers, c.body, "127.0.0.1", c.method);
    ExpectTextError(reply, c.status, c.error);
  }
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
  EXPECT_EQ(Comments(), std::vector<std::string>{});
  // A refused request leaves no log line either, whatever the reason for refusing it.
  EXPECT_EQ(Since(dispatcher.Log(), log), std::vector<std::string>{});

  // Refusals take up no delivery id: the genuine delivery is acted on.
  Deliver(dispatcher, "issue_comment", delivery, body);
  // This id was used in every refused request above. Had one of them been remembered, the genuine
  // delivery would now be dropped as a repeat.
  EXPECT_EQ(slot.messages(), std::vector<std::string>{DispatchMessage(
                                 SelfURL(dispatcher), "fix it", 7, "Login broken", "alice")});
}

TEST_F(ForgejoWebhookTest, EditsDeletionsAndOtherEventsAreIgnored) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = StartWithWebhook({slot.flag()});
  // The command stands in both the title and the text of the issue, so a dispatcher that looked
  // for commands outside comments would act on it. The expected log line shows an empty action
  // although the payload says "opened".
  const std::string issues_body =
      R"({"action":"opened","number":7,"issue":{"number":7,"title":"/claude fix it","body":"/claude fix it"},"repository":{"full_name":"ambrel/orvane"},"sender":{"login":"alice"}})";
  const struct {
    std::string event;
    std::string body;
    std::string logged;  // "" for nothing
  } cases[] = {
      {"issue_comment", CommentPayload({.action = "edited", .body_json = "/claude fix it"}),
       R"(dispatcher: ignoring Forgejo event "issue_comment" action "edited")"},
      {"issue_comment", CommentPayload({.action = "deleted", .body_json = "/claude fix it"}),
       R"(dispatcher: ignoring Forgejo event "issue_comment" action "deleted")"},
      {"issues", issues_body, R"(dispatcher: ignoring Forgejo event "issues" action "")"},
      {"push", R"({"ref":"refs/heads/main","before":"a1","after":"b2"})",
       R"(dispatcher: ignoring Forgejo event "push" action "")"},
      {"pull_request", PullRequestPayload("opened", 12, false),
       R"(dispatcher: ignoring Forgejo event "pull_request" action "opened")"},
      {"pull_request", PullRequestPayload("synchronized", 12, false),
       R"(dispatcher: ignoring Forgejo event "pull_request" action "synchronized")"},
      {"pull_request", PullRequestPayload("reopened", 12, false),
       R"(dispatcher: ignoring Forgejo event "pull_request" action "reopened")"},
      // A new comment without a command is read and passed over, as from
      // the relay.
      {"issue_comment", CommentPayload({.body_json = "Thanks, looks good"}), ""},
  };
  // Each row needs its own delivery id; with a shared one, every row after the first would be
  // logged as a repeat and its event never looked at.
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::size_t log = dispatcher.Log().size();
    Deliver(dispatcher, c.event, "ignored-" + std::to_string(serial++), c.body);
    // An empty `logged` demands that nothing at all was logged, not merely that some line is
    // absent.
    EXPECT_EQ(Since(dispatcher.Log(), log),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
  // Signed, yet not a payload of that event.
  for (const std::string& unreadable :
       {std::string("not json"), std::string(R"({"action":"created","comment":{"id":"4242"}})")}) {
    // Both bodies are signed correctly and so pass the signature check, then fail on reading: the
    // first is not JSON, the second has a string where the comment's id should be a number. The
    // body is part of the delivery id to keep the two ids apart.
    const RawReply reply =
        Post(dispatcher, Signed("issue_comment", "unreadable-" + unreadable, unreadable), unreadable);
    ExpectTextError(reply, 400, "invalid JSON");
  }
  EXPECT_EQ(slot.calls(), std::vector<std::string>{});
  EXPECT_EQ(Comments(), std::vector<std::string>{});
}

// Runs the same course for a merged and an unmerged pull request on a single slot. The second
// round can only be dispatched if the first really freed the slot.
TEST_F(ForgejoWebhookTest, AClosedPullRequestFreesItsSlot) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = StartWithWebhook({slot.flag()});
  const std::string self = SelfURL(dispatcher);
  for (const bool merged : {true, false}) {
    SCOPED_TRACE(merged ? "merged" : "closed");
    const int64_t pull = merged ? 12 : 13;
    // Goes into the delivery ids, so the second round is not taken for a repeat of the first.
    const std::string tag = std::to_string(pull);
    // A comment on the pull request makes the slot busy on it.
    Deliver(dispatcher, "issue_comment", "pr-comment-" + tag,
            CommentPayload({.issue = pull,
                            .title = "Fix the login page",
                            .comment_id = 5000 + pull,
                            .body_json = "/claude review this",
                            .on_pull_request = true}));
    EXPECT_EQ(slot.messages().back(),
              DispatchMessage(self, "review this", pull, "Fix the login page", "alice"));
    EXPECT_NE(dispatcher.Call("GET", "/slots").body.find(R"("status":"busy","assigned_issue":)" + tag),
              std::string::npos);
    // Both marks are taken after the comment was handled, so its pick-up comment and log lines do
    // not count towards the closing.
    const std::size_t comments = Comments().size();
    const std::size_t log = dispatcher.Log().size();
    Deliver(dispatcher, "pull_request", "pr-closed-" + tag,
            PullRequestPayload("closed", pull, merged));
    EXPECT_EQ(slot.messages().back(), StopMessage(pull));
    // The stop is logged before the slot is marked free, and the wording tells "merged" from
    // "closed"; the effect on the slot is the same.
    EXPECT_EQ(Since(dispatcher.Log(), log),
              (std::vector<std::string>{
                  "dispatcher: PR#" + tag + (merged ? " merged" : " closed") +
                      " in repo=ambrel/orvane " + service_test::kEmDash +
                      " stopping any assigned slot",
                  "dispatcher: slot slot-1 marked free after stop"}));
    // No comment on a closing, as from the relay.
    EXPECT_EQ(Comments().size(), comments);
    const RawReply slots = dispatcher.Call("GET", "/slots");
    // There is only one slot, so finding "free" anywhere in the reply speaks for it.
    EXPECT_NE(slots.body.find(R"("status":"free")"), std::string::npos) << slots;
  }
}

TEST_F(ForgejoWebhookTest, WithoutASecretThereIsNoForgejoRouteAndABadSecretFileStopsStartUp) {
  FakeSlot slot("slot-1");
  DispatcherProcess& dispatcher = Start({slot.flag()});
  const std::string body = CommentPayload({});
  // The request is signed properly, yet the answer is 404 and not 401: with no secret configured
  // the route does not exist at all, so no signature is looked at.
  ExpectTextError(Post(dispatcher, Signed("issue_comment", "d", body), body), 404,
                  "404 page not found");

  const std::string empty = home_.path() + "/empty-secret";
  // A lone newline counts as no secret, since the line end is not part of it.
  std::ofstream(empty) << "\n";
  const std::string two_lines = home_.path() + "/two-lines";
  std::ofstream(two_lines) << "one\ntwo\n";
  const std::string missing = home_.path() + "/missing";
  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {missing, "--webhook-secret-file: open " + missing + ": no such file or directory"},
      {empty, "--webhook-secret-file " + empty + ": the file holds no secret"},
      {two_lines, "--webhook-secret-file " + two_lines + ": the secret must be a single line"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    // Counted before each run and compared after it: a start that fails on its secret file must do
    // so before it registers with the relay.
    const std::size_t registrations = relay_.requests().size();
    const test_support::ProcessResult run = test_support::RunOrvane(
        RunArgs(0, {slot.flag()}, {"--webhook-secret-file", c.path}), Options());
    service_test::ExpectFailure(run, c.error);
    EXPECT_EQ(relay_.requests().size(), registrations);
  }
}

}  // namespace
