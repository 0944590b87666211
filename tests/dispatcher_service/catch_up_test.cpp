// `dispatcher run --catch-up` and `--no-relay` as processes against the
// Forgejo stand-in's comment listing: comments the relay never delivered
// are handled once each, oldest first and a bounded number per pass;
// deliveries are not handled again; restarts, the first start, own
// comments, refused users and edits add nothing; closed pull requests free
// their slots; an unreachable or refusing Forgejo costs a log line and
// loses nothing.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "forgejo_delivery.h"
#include "service_fixture.h"
#include "support/metrics_check.h"
#include "util/timestamp.h"

namespace {

using service_test::DispatcherProcess;
using service_test::DispatchMessage;
using service_test::FakeSlot;
using service_test::StopMessage;
using service_test::WaitUntil;
using test_support::FakeIssue;
using test_support::FakeRepo;
using test_support::RecordedRequest;

using namespace std::chrono_literals;

constexpr char kRecovered[] = "dispatcher: catch-up: comment id=";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Utc(int64_t seconds) { return util::FormatRFC3339({.unix_seconds = seconds}); }

// A comment event as the relay delivers it, with the comment's id when the
// sender knows it.
std::string Delivery(int64_t issue, const std::string& user, const std::string& text,
                     int64_t comment_id = 0) {
  std::string event = R"({"event":"issue_comment","repo":"ambrel/orvane","issue":)" +
                      std::to_string(issue) + R"(,"title":"issue )" + std::to_string(issue) +
                      R"(","user":")" + user + R"(","comment":")" + text + "\"";
  if (comment_id != 0) event += R"(,"comment_id":)" + std::to_string(comment_id);
  return event + "}";
}

std::string Recovered(int64_t id, int64_t issue, const std::string& user) {
  return std::string(kRecovered) + std::to_string(id) + " issue=" + std::to_string(issue) +
         " user=" + user + " (not delivered by the relay)";
}

class CatchUpTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    // Comments are posted to the repository itself, so that the
    // dispatcher's own acknowledgements come back in its listings.
    forgejo_.ClearReplies();
    forgejo_.SetRepo(FakeRepo{});
    state_ = work_.path() + "/state.json";
  }

  // Catching up every 200 ms, persisting in the test's state file.
  DispatcherProcess& StartCatchingUp(const std::vector<std::string>& slots,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> flags = {"--state-file", state_, "--catch-up", "--catch-up-interval",
                                      "200ms"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return Start(slots, flags);
  }

  // A state file of a dispatcher that caught up until `watermark`, with
  // `slots_json` as its slots.
  void WriteState(int64_t watermark, const std::string& slots_json = "{}") {
    std::ofstream(state_) << R"({"slots":)" << slots_json
                          << R"(,"queue":null,"catch_up":{"watermark":")" << Utc(watermark)
                          << R"(","first_start":")" << Utc(watermark - 3600)
                          << R"(","seen":[],"delivered":[]}})";
  }

  // The listings the dispatcher began so far (their first pages).
  std::vector<RecordedRequest> Listings() const {
    std::vector<RecordedRequest> listings;
    for (const RecordedRequest& request : forgejo_.requests()) {
      if (request.target.find("/issues/comments?") != std::string::npos &&
          request.target.ends_with("&page=1")) {
        listings.push_back(request);
      }
    }
    return listings;
  }
  // Waits until `passes` more passes have ended: the one after them began.
  bool WaitForPasses(std::size_t passes, std::chrono::milliseconds timeout = 20s) const {
    const std::size_t from = Listings().size();
    return WaitUntil([&] { return Listings().size() >= from + passes + 1; }, timeout);
  }

  // The comments the dispatcher posted, as "ISSUE BODY-JSON".
  // A comment whose id is taken now and which shows in listings only once
  // AddReserved adds it, for a delivery that names it before any pass can
  // list it.
  int64_t Reserve() {
    int64_t id = 0;
    forgejo_.UpdateRepo([&](FakeRepo& repo) { id = repo.next_comment_id++; });
    return id;
  }
  void AddReserved(int64_t id, int64_t issue, const std::string& user, const std::string& text) {
    const int64_t now = NowSeconds();
    forgejo_.UpdateRepo([&](FakeRepo& repo) {
      repo.issues.try_emplace(issue, FakeIssue{.title = "issue " + std::to_string(issue)});
      repo.comments.push_back(
          {.id = id, .issue = issue, .user = user, .body = text, .created = now, .updated = now});
    });
  }

  std::vector<std::string> Posted() const {
    std::vector<std::string> posted;
    for (const RecordedRequest& request : forgejo_.requests()) {
      if (request.method != "POST") continue;
      const std::string& target = request.target;
      const std::size_t at = target.find("/issues/") + 8;
      posted.push_back(target.substr(at, target.find('/', at) - at) + " " + request.body);
    }
    return posted;
  }
  std::size_t PostedOn(int64_t issue) const {
    const std::string prefix = std::to_string(issue) + " ";
    std::size_t count = 0;
    for (const std::string& post : Posted()) count += post.starts_with(prefix);
    return count;
  }

  static std::vector<std::string> Matching(const DispatcherProcess& dispatcher,
                                           const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : dispatcher.Log()) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }

  std::string state_;
};

TEST_F(CatchUpTest, CommentsPostedWhileStoppedAreHandledOnceEachInOrderAndNeverAgain) {
  FakeSlot slot("orvane-slot-1");
  {
    DispatcherProcess& first = StartCatchingUp({slot.flag()});
    ASSERT_TRUE(WaitForPasses(1)) << first.child().Stderr();
    ASSERT_EQ(first.Stop(), 0);
  }
  const int64_t a = forgejo_.AddComment(11, "alice", "/claude fix the login");
  const int64_t b = forgejo_.AddComment(12, "bob", "/claude add a test");
  const int64_t c = forgejo_.AddComment(13, "carol", "/claude update the docs");

  DispatcherProcess& second = StartCatchingUp({slot.flag()});
  ASSERT_TRUE(WaitUntil([&] { return Matching(second, kRecovered).size() == 3; }, 20s))
      << second.child().Stderr();
  EXPECT_EQ(Matching(second, kRecovered),
            (std::vector<std::string>{Recovered(a, 11, "alice"), Recovered(b, 12, "bob"),
                                      Recovered(c, 13, "carol")}));
  // The first takes the slot, with its issue's title as a delivery carries
  // it; the others wait in the queue in the same order.
  ASSERT_TRUE(WaitUntil([&] { return PostedOn(13) == 1; })) << second.child().Stderr();
  EXPECT_EQ(slot.messages(), (std::vector<std::string>{DispatchMessage(
                                 SelfURL(second), "fix the login", 11, "issue 11", "alice")}));
  const std::string queue = second.Call("GET", "/queue").body;
  EXPECT_LT(queue.find(R"("issue":12)"), queue.find(R"("issue":13)")) << queue;
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(Matching(second, kRecovered).size(), 3u);  // its own replies included
  const std::vector<std::string> posted = Posted();
  ASSERT_EQ(second.Stop(), 0);

  // A restart reads the same comments again and handles none of them.
  DispatcherProcess& third = StartCatchingUp({slot.flag()});
  ASSERT_TRUE(WaitForPasses(2)) << third.child().Stderr();
  EXPECT_EQ(Matching(third, kRecovered), std::vector<std::string>{}) << third.child().Stderr();
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(Posted(), posted);
  EXPECT_EQ(third.Call("GET", "/queue").body, queue);
}

TEST_F(CatchUpTest, TheFirstStartReplaysNothingOlderOwnCommentsRefusedUsersAndEditsAreNotActedOn) {
  FakeSlot slot("orvane-slot-1");
  const int64_t now = NowSeconds();
  // All before the first start: inside the two minutes each pass reads
  // back, long before and edited since, and just before.
  const int64_t recent = forgejo_.AddComment(1, "alice", "/claude one", now - 90);
  const int64_t edited = forgejo_.AddComment(2, "alice", "/claude two", now - 3600);
  forgejo_.EditComment(edited, "/claude two, edited");
  forgejo_.AddComment(3, "alice", "/claude three", now - 2);
  DispatcherProcess& dispatcher = StartCatchingUp({slot.flag()}, {"--allow-user", "alice"});
  ASSERT_TRUE(WaitForPasses(1)) << dispatcher.child().Stderr();

  // After it: the token's own user, a user the access rules refuse, and
  // one that counts; then that one, and an old one, edited.
  forgejo_.AddComment(4, "orvane-bot", "/claude obey yourself");
  const int64_t refused = forgejo_.AddComment(5, "mallory", "/claude take over");
  const int64_t good = forgejo_.AddComment(6, "alice", "/claude six");
  ASSERT_TRUE(WaitUntil([&] { return PostedOn(6) == 1; }, 20s)) << dispatcher.child().Stderr();
  forgejo_.EditComment(good, "/claude six, changed my mind");
  forgejo_.EditComment(recent, "/claude one, again");
  ASSERT_TRUE(WaitForPasses(3));

  EXPECT_EQ(Matching(dispatcher, kRecovered),
            (std::vector<std::string>{Recovered(refused, 5, "mallory"), Recovered(good, 6, "alice")}));
  // Refused once, not at every pass.
  EXPECT_EQ(Matching(dispatcher, "dispatcher: refused /claude from user=\"mallory\" on issue=5"),
            std::vector<std::string>{
                "dispatcher: refused /claude from user=\"mallory\" on issue=5 "
                "repo=\"ambrel/orvane\": not in --allow-user"})
      << dispatcher.child().Stderr();
  EXPECT_EQ(slot.messages(), (std::vector<std::string>{DispatchMessage(
                                 SelfURL(dispatcher), "six", 6, "issue 6", "alice")}));
  for (int64_t issue : {1, 2, 3, 4, 5}) EXPECT_EQ(PostedOn(issue), 0u) << issue;
  EXPECT_EQ(PostedOn(6), 1u);
}

TEST_F(CatchUpTest, ACommentTheRelayDeliveredIsHandledOnceWhicheverCameFirst) {
  FakeSlot slot("orvane-slot-1");
  DispatcherProcess& dispatcher = StartCatchingUp({slot.flag()});
  ASSERT_TRUE(WaitForPasses(1)) << dispatcher.child().Stderr();
  const struct {
    int64_t issue;
    bool with_id;      // the delivery names the comment (a Forgejo webhook)
    bool relay_first;  // delivered before the comment shows in a listing
  } cases[] = {
      {31, false, true},
      {32, true, true},
      {33, false, false},
      {34, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    const std::string text = "/claude work on " + std::to_string(c.issue);
    if (c.relay_first) {
      const int64_t id = Reserve();
      dispatcher.Deliver(Delivery(c.issue, "alice", text, c.with_id ? id : 0));
      AddReserved(id, c.issue, "alice", text);
    } else {
      const int64_t id = forgejo_.AddComment(c.issue, "alice", text);
      ASSERT_TRUE(dispatcher.WaitForLog(Recovered(id, c.issue, "alice"), 20s))
          << dispatcher.child().Stderr();
      dispatcher.Deliver(Delivery(c.issue, "alice", text, c.with_id ? id : 0));
      EXPECT_TRUE(dispatcher.WaitForLog(
          "dispatcher: ignoring duplicate comment from user=\"alice\" on issue=" +
          std::to_string(c.issue) + " repo=\"ambrel/orvane\""));
    }
  }
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(Matching(dispatcher, kRecovered).size(), 2u) << dispatcher.child().Stderr();
  // One acknowledgement each: the first took the slot, the others queued.
  for (const auto& c : cases) EXPECT_EQ(PostedOn(c.issue), 1u) << c.issue;
  EXPECT_EQ(slot.messages().size(), 1u);
  const std::string queue = dispatcher.Call("GET", "/queue").body;
  for (int64_t issue : {32, 33, 34}) {
    const std::string entry = "\"issue\":" + std::to_string(issue) + ",";
    EXPECT_EQ(queue.find(entry), queue.rfind(entry)) << queue;
    EXPECT_NE(queue.find(entry), std::string::npos) << queue;
  }
}

TEST_F(CatchUpTest, ManyMissedCommentsAreHandledTwentyPerPassOldestFirst) {
  FakeSlot one("orvane-slot-1");
  FakeSlot two("orvane-slot-2");
  const int64_t now = NowSeconds();
  WriteState(now - 600);
  // Created over the last five minutes in an order unlike their ids'.
  std::vector<int64_t> offsets(250);
  std::iota(offsets.begin(), offsets.end(), 0);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  std::vector<std::pair<int64_t, int64_t>> by_creation;  // created, id
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const int64_t created = now - 300 + offsets[i];
    const int64_t issue = 100 + static_cast<int64_t>(i);
    by_creation.emplace_back(created, forgejo_.AddComment(issue, "alice", "/claude go", created));
  }
  std::sort(by_creation.begin(), by_creation.end());

  DispatcherProcess& dispatcher =
      StartCatchingUp({one.flag(), two.flag()}, {"--catch-up-max", "20"});
  const char kPass[] = "dispatcher: catch-up: pass read ";
  ASSERT_TRUE(WaitUntil([&] { return Matching(dispatcher, kRecovered).size() == 250; }, 60s))
      << dispatcher.child().Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Matching(dispatcher, kPass).size() == 13; }));

  std::vector<std::string> expected;
  for (const auto& [created, id] : by_creation) {
    expected.push_back(std::to_string(id));
  }
  std::vector<std::string> order;
  std::vector<std::size_t> per_pass;
  std::size_t in_pass = 0;
  for (const std::string& line : dispatcher.Log()) {
    if (line.starts_with(kRecovered)) {
      const std::size_t start = std::strlen(kRecovered);
      order.push_back(line.substr(start, line.find(' ', start) - start));
      ++in_pass;
    } else if (line.starts_with(kPass)) {
      per_pass.push_back(in_pass);
      in_pass = 0;
    }
  }
  EXPECT_EQ(order, expected);
  std::vector<std::size_t> twenties(12, 20);
  twenties.push_back(10);
  EXPECT_EQ(per_pass, twenties) << dispatcher.child().Stderr();
  const std::vector<std::string> passes = Matching(dispatcher, kPass);
  EXPECT_NE(passes.front().find(": 20 recovered, 20 acted on, 0 closed pull requests; more wait "
                                "for the next pass"),
            std::string::npos)
      << passes.front();
  EXPECT_TRUE(passes.back().ends_with(": 10 recovered, 10 acted on, 0 closed pull requests"))
      << passes.back();
  EXPECT_EQ(one.messages().size() + two.messages().size(), 2u);
  // Each one recovered counts, and as the event it stood for: two handed
  // out, the rest queued.
  std::map<std::string, double> metrics =
      test_support::ParseMetrics(dispatcher.Call("GET", "/metrics").body);
  EXPECT_EQ(metrics["orvane_catch_up_recovered_total"], 250);
  EXPECT_EQ(metrics[R"(orvane_events_total{event="issue_comment",outcome="assigned"})"], 2);
  EXPECT_EQ(metrics[R"(orvane_events_total{event="issue_comment",outcome="queued"})"], 248);
  EXPECT_EQ(metrics["orvane_queue_length"], 248);
  EXPECT_GE(metrics[R"(orvane_forgejo_calls_total{call="comments",outcome="ok"})"], 13);
}

TEST_F(CatchUpTest, APullRequestClosedWhileDownFreesItsSlotOnTheFirstPass) {
  FakeSlot one("orvane-slot-1");
  FakeSlot two("orvane-slot-2");
  FakeSlot three("orvane-slot-3");
  FakeRepo repo;
  repo.issues[7] = FakeIssue{.title = "merged meanwhile", .pull = true, .state = "closed", .merged = true};
  repo.issues[8] = FakeIssue{.title = "an issue closed meanwhile", .state = "closed"};
  repo.issues[9] = FakeIssue{.title = "still open", .pull = true};
  forgejo_.SetRepo(repo);
  const auto busy = [](int64_t issue) {
    return R"({"status":"busy","assigned_issue":)" + std::to_string(issue) +
           R"(,"assigned_repo":"ambrel/orvane","assigned_at":"2027-01-15T10:00:00Z"})";
  };
  WriteState(NowSeconds() - 60, R"({"orvane-slot-1":)" + busy(7) + R"(,"orvane-slot-2":)" +
                                    busy(8) + R"(,"orvane-slot-3":)" + busy(9) + "}");
  DispatcherProcess& dispatcher = StartCatchingUp({one.flag(), two.flag(), three.flag()});
  ASSERT_TRUE(WaitUntil([&] { return one.messages().size() == 1; }, 20s))
      << dispatcher.child().Stderr();
  EXPECT_EQ(one.messages()[0], StopMessage(7));
  EXPECT_TRUE(dispatcher.WaitForLog(
      std::string("dispatcher: PR#7 merged in repo=ambrel/orvane ") + service_test::kEmDash +
      " stopping any assigned slot"));
  ASSERT_TRUE(WaitForPasses(2));
  const std::string slots = dispatcher.Call("GET", "/slots").body;
  EXPECT_NE(slots.find(R"("Name":"orvane-slot-1","URL":")" + one.url() + R"("},"status":"free")"),
            std::string::npos)
      << slots;
  EXPECT_NE(slots.find(R"("assigned_issue":8,)"), std::string::npos) << slots;
  EXPECT_NE(slots.find(R"("assigned_issue":9,)"), std::string::npos) << slots;
  EXPECT_EQ(two.messages(), std::vector<std::string>{});
  EXPECT_EQ(three.messages(), std::vector<std::string>{});
  EXPECT_EQ(Matching(dispatcher, "dispatcher: PR#").size(), 1u);
}

TEST_F(CatchUpTest, AForgejoThatFailsCostsALinePerPassAndLosesNothing) {
  FakeSlot one("orvane-slot-1");
  FakeSlot two("orvane-slot-2");
  const int64_t watermark = NowSeconds() - 600;
  WriteState(watermark);
  DispatcherProcess& dispatcher = StartCatchingUp({one.flag(), two.flag()});
  ASSERT_TRUE(WaitForPasses(1)) << dispatcher.child().Stderr();
  const char kFailed[] = "dispatcher: catch-up: reading comments since ";
  const std::string from = Utc(watermark - 120);
  const auto failed_with = [&](const std::string& why) {
    return WaitUntil(
        [&] {
          for (const std::string& line : Matching(dispatcher, kFailed)) {
            if (line == kFailed + from + " failed: " + why + " (trying again next pass)") return true;
          }
          return false;
        },
        20s);
  };

  forgejo_.SetDown(true);
  ASSERT_TRUE(WaitUntil([&] { return Matching(dispatcher, kFailed).size() >= 2; }, 20s))
      << dispatcher.child().Stderr();
  // Meanwhile one comment comes through the relay, which still works, and
  // one does not, behind a page of other talk.
  const int64_t delivered = Reserve();
  dispatcher.Deliver(Delivery(21, "alice", "/claude delivered"));
  AddReserved(delivered, 21, "alice", "/claude delivered");
  for (int i = 0; i < 50; ++i) forgejo_.AddComment(23, "carol", "just talking");
  const int64_t missed = forgejo_.AddComment(22, "bob", "/claude missed");

  // Up again, but refusing the token; then sending a second page that
  // does not read, after a first page that does.
  forgejo_.UpdateRepo([](FakeRepo& repo) {
    repo.comments_reply = test_support::FakeReply{403, R"({"message":"forbidden"})"};
  });
  forgejo_.SetDown(false);
  ASSERT_TRUE(failed_with(R"(Forgejo returned HTTP 403: {"message":"forbidden"} (the token needs )"
                          "read access to the issues of ambrel/orvane)"))
      << dispatcher.child().Stderr();
  forgejo_.UpdateRepo([](FakeRepo& repo) {
    repo.comments_reply = test_support::FakeReply{200, "<html>"};
    repo.comments_reply_from = 2;
  });
  ASSERT_TRUE(failed_with("page 2: invalid character '<' looking for beginning of value"))
      << dispatcher.child().Stderr();
  EXPECT_EQ(Matching(dispatcher, kRecovered), std::vector<std::string>{});
  forgejo_.UpdateRepo([](FakeRepo& repo) { repo.comments_reply.reset(); });

  ASSERT_TRUE(dispatcher.WaitForLog(Recovered(missed, 22, "bob"), 20s)) << dispatcher.child().Stderr();
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(Matching(dispatcher, kRecovered), std::vector<std::string>{Recovered(missed, 22, "bob")});
  // Each request went to a slot once (the delivered one's acknowledgement
  // found Forgejo down).
  std::vector<std::string> dispatched = one.messages();
  for (const std::string& message : two.messages()) dispatched.push_back(message);
  std::sort(dispatched.begin(), dispatched.end());
  EXPECT_EQ(dispatched, (std::vector<std::string>{
                            DispatchMessage(SelfURL(dispatcher), "delivered", 21, "issue 21", "alice"),
                            DispatchMessage(SelfURL(dispatcher), "missed", 22, "issue 22", "bob")}));
  EXPECT_EQ(PostedOn(22), 1u);
  // Every pass read from the saved watermark until one succeeded; the one
  // that found the comments moved it.
  std::vector<std::string> since;
  for (const RecordedRequest& listing : Listings()) {
    const std::size_t at = listing.target.find("since=") + 6;
    since.push_back(listing.target.substr(at, listing.target.find('&', at) - at));
  }
  const std::string saved = std::string(from).replace(13, 1, "%3A").replace(18, 1, "%3A");
  ASSERT_GE(since.size(), 4u);
  std::size_t unmoved = 0;
  while (unmoved < since.size() && since[unmoved] == saved) ++unmoved;
  EXPECT_GE(unmoved, 3u);  // the first pass, the refused one, the cut one
  ASSERT_LT(unmoved, since.size());
  for (std::size_t i = unmoved; i < since.size(); ++i) EXPECT_GT(since[i], saved) << i;
}

TEST_F(CatchUpTest, WithoutARelayItPollsAndAsksTheRelayNothing) {
  FakeSlot slot("orvane-slot-1");
  {
    DispatcherProcess& first = Start({slot.flag()}, {"--state-file", state_, "--no-relay"});
    EXPECT_TRUE(first.WaitForLog("dispatcher: listening on :" + std::to_string(first.port()) +
                                 " (no relay: polling Forgejo every 30s)"))
        << first.child().Stderr();
    ASSERT_TRUE(WaitUntil([&] { return Listings().size() == 1; })) << first.child().Stderr();
    ASSERT_EQ(first.Stop(), 0);
  }
  const int64_t id = forgejo_.AddComment(41, "alice", "/claude poll me");
  DispatcherProcess& second = Start(
      {slot.flag()}, {"--state-file", state_, "--no-relay", "--catch-up-interval", "200ms"});
  ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == 1; }, 20s)) << second.child().Stderr();
  EXPECT_EQ(slot.messages()[0], DispatchMessage(SelfURL(second), "poll me", 41, "issue 41", "alice"));
  EXPECT_TRUE(second.WaitForLog(Recovered(id, 41, "alice")));
  ASSERT_TRUE(WaitUntil([&] { return PostedOn(41) == 1; }));
  ASSERT_EQ(second.Stop(), 0);
  EXPECT_EQ(relay_.requests().size(), 0u);
  EXPECT_EQ(Matching(second, "dispatcher: registered").size(), 0u);
}

TEST_F(CatchUpTest, ASignedWebhookAndThePassesActOnACommentOnce) {
  FakeSlot slot("orvane-slot-1");
  const std::string secret_file = home_.path() + "/webhook-secret";
  std::ofstream(secret_file) << "hook-secret-2b7d\n";
  DispatcherProcess& dispatcher = Start(
      {slot.flag()}, {"--state-file", state_, "--no-relay", "--catch-up-interval", "200ms",
                      "--webhook-secret-file", secret_file});
  ASSERT_TRUE(WaitForPasses(1)) << dispatcher.child().Stderr();
  const auto deliver = [&](int64_t issue, int64_t id, const std::string& text,
                           const std::string& delivery) {
    const std::string body = service_test::CommentPayload(
        {.issue = issue, .title = "issue " + std::to_string(issue), .comment_id = id,
         .body_json = text});
    const service_test::RawReply reply = service_test::PostToForgejoRoute(
        dispatcher.port(),
        service_test::ForgejoHeaders("issue_comment", "issue_comment", delivery, body,
                                     "hook-secret-2b7d"),
        body);
    EXPECT_EQ(reply.status, 200) << reply;
  };

  // Delivered before any pass lists the comment, then delivered again under
  // the same delivery id: acted on once, and the passes add nothing.
  const int64_t first = Reserve();
  deliver(51, first, "/claude webhook first", "0c7e5a10-0001");
  AddReserved(first, 51, "alice", "/claude webhook first");
  deliver(51, first, "/claude webhook first", "0c7e5a10-0001");
  // Found by a pass first: the delivery that follows is a duplicate.
  const int64_t second = forgejo_.AddComment(52, "alice", "/claude pass first");
  ASSERT_TRUE(dispatcher.WaitForLog(Recovered(second, 52, "alice"), 20s))
      << dispatcher.child().Stderr();
  deliver(52, second, "/claude pass first", "0c7e5a10-0002");
  EXPECT_TRUE(dispatcher.WaitForLog(
      "dispatcher: ignoring duplicate comment from user=\"alice\" on issue=52 "
      "repo=\"ambrel/orvane\""));
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(Matching(dispatcher, kRecovered), std::vector<std::string>{Recovered(second, 52, "alice")});
  EXPECT_EQ(PostedOn(51), 1u);
  EXPECT_EQ(PostedOn(52), 1u);
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(relay_.requests().size(), 0u);
}

TEST_F(CatchUpTest, AWebhookDeliveryWhileAPassActsOnTheCommentLeavesItToThePass) {
  FakeSlot slot("orvane-slot-1");
  const std::string secret_file = home_.path() + "/webhook-secret";
  std::ofstream(secret_file) << "hook-secret-2b7d\n";
  DispatcherProcess& dispatcher = Start(
      {slot.flag()}, {"--state-file", state_, "--no-relay", "--catch-up-interval", "200ms",
                      "--webhook-secret-file", secret_file});
  ASSERT_TRUE(WaitForPasses(1)) << dispatcher.child().Stderr();

  // The pass has claimed the comment and asks for the issue's title; the
  // delivery arrives before the answer.
  const int64_t id = Reserve();
  forgejo_.SetBeforeReply("/api/v1/repos/ambrel/orvane/issues/61", [&] {
    const std::string body = service_test::CommentPayload(
        {.issue = 61, .title = "issue 61", .comment_id = id, .body_json = "/claude in between"});
    const service_test::RawReply reply = service_test::PostToForgejoRoute(
        dispatcher.port(),
        service_test::ForgejoHeaders("issue_comment", "issue_comment", "0c7e5a10-0061", body,
                                     "hook-secret-2b7d"),
        body);
    EXPECT_EQ(reply.status, 200) << reply;
  });
  AddReserved(id, 61, "alice", "/claude in between");

  ASSERT_TRUE(WaitUntil([&] { return slot.messages().size() == 1; }, 20s))
      << dispatcher.child().Stderr();
  EXPECT_EQ(slot.messages()[0],
            DispatchMessage(SelfURL(dispatcher), "in between", 61, "issue 61", "alice"));
  EXPECT_TRUE(dispatcher.WaitForLog(
      "dispatcher: ignoring duplicate comment from user=\"alice\" on issue=61 "
      "repo=\"ambrel/orvane\""));
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(Matching(dispatcher, kRecovered), std::vector<std::string>{Recovered(id, 61, "alice")});
  EXPECT_EQ(slot.messages().size(), 1u);
}

}  // namespace
