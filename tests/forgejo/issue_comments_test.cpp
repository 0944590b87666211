// The comment listing and the issue state lookup against the loopback
// HTTPS stand-in, which pages, filters and orders as Forgejo does.
#include "forgejo/issue_comments.h"
#include "forgejo/issue_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_forgejo.h"

namespace {

using test_support::FakeForgejo;
using test_support::FakeIssue;
using test_support::FakeRepo;

constexpr char kCommentsToken[] = "tok-comments-3e9a";
constexpr int64_t kT0 = 1800000000;  // 2027-01-15T08:00:00Z

class IssueCommentsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", forgejo_.cert_file().c_str(), 1); }

  // The result points at the fixture's client_, so it must not outlive the test.
  forgejo::APIAccess Access() { return {.base_url = forgejo_.url(), .token = kCommentsToken, .client = &client_}; }

  // Lists everything since `since`; the ids in the order handed over.
  std::vector<int64_t> ListIds(int64_t since, forgejo::commentListing* listing = nullptr,
                               std::vector<forgejo::issueComment>* comments = nullptr) {
    std::vector<int64_t> ids;
    // The 5 nanoseconds and the one-hour offset are there to be dropped and converted: kT0 is
    // 09:00:00.000000005+01:00 in this form, and the request is expected to carry 08:00:00Z.
    util::Result<forgejo::commentListing> listed = forgejo::ListIssueComments(
        Access(), "ambrel/orvane", {.unix_seconds = since, .nanos = 5, .offset_seconds = 3600},
        [&](const forgejo::issueComment& comment) {
          ids.push_back(comment.ID);
          if (comments) comments->push_back(comment);
          return true;
        });
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    if (listed.ok() && listing) *listing = listed.value();
    return ids;
  }

  // Declared before client_, so the server is still there when the client is destroyed.
  FakeForgejo forgejo_;
  net::HttpClient client_;
};

// With 45 comments and a cap of 20 the pages hold 20, 20 and 5. A reader that took a page shorter
// than its limit of 50 for the last one would stop after the first.
TEST_F(IssueCommentsTest, ReadsEveryPageUnderALowerCapInCreationOrder) {
  FakeRepo repo;
  repo.max_items = 20;  // MAX_RESPONSE_ITEMS below the 50 asked for
  forgejo_.SetRepo(repo);
  // Created in the reverse order of their ids for the first few, so that
  // the order can only come from the creation times.
  std::vector<int64_t> expected;
  for (int i = 0; i < 45; ++i) {
    // The first five get kT0+4 down to kT0 and the sixth kT0+5, so all times differ and the
    // expected order is unambiguous.
    const int64_t created = kT0 + (i < 5 ? 4 - i : i);
    const int64_t id = forgejo_.AddComment(1 + i % 3, "alice", "comment " + std::to_string(i), created);
    expected.push_back(id);
  }
  // Mirrors the reversed times: ids 0 and 4 change places, 1 and 3 too, and 2 stays in the middle.
  std::swap(expected[0], expected[4]);
  std::swap(expected[1], expected[3]);
  forgejo::commentListing listing;
  EXPECT_EQ(ListIds(kT0, &listing), expected);
  // X-Total-Count ends the listing: no request for an empty fourth page.
  EXPECT_TRUE(listing.complete);
  EXPECT_EQ(listing.pages, 3);
  const std::vector<std::string> targets = forgejo_.targets();
  // Must hold before targets[0] and targets[2] are read below.
  ASSERT_EQ(targets.size(), 3u);
  // The time goes out in UTC at whole seconds, escaped for the query.
  EXPECT_EQ(targets[0],
            "/api/v1/repos/ambrel/orvane/issues/comments?since=2027-01-15T08%3A00%3A00Z&limit=50&page=1");
  EXPECT_EQ(targets[2].substr(targets[2].size() - 7), "&page=3");
  for (const auto& request : forgejo_.requests()) {
    EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kCommentsToken);
  }
}

TEST_F(IssueCommentsTest, SinceFiltersOnUpdateTimeAndIssueNumbersComeFromEitherURL) {
  FakeRepo repo;
  repo.issues[7] = FakeIssue{.title = "a pull request", .pull = true};
  forgejo_.SetRepo(repo);
  // Last updated before kT0, so it must be missing from the listing.
  const int64_t old = forgejo_.AddComment(3, "alice", "old", kT0 - 600);
  const int64_t edited = forgejo_.AddComment(4, "bob", "/claude first", kT0 - 300);
  // The edit moves the update time past kT0 while the creation time stays before it. The comment
  // is therefore listed, and comes ahead of on_pull (created at kT0+10) although it was updated
  // later.
  forgejo_.EditComment(edited, "/claude second", kT0 + 60);
  const int64_t on_pull = forgejo_.AddComment(7, "carol", "on <the> & pull", kT0 + 10);
  std::vector<forgejo::issueComment> comments;
  EXPECT_EQ(ListIds(kT0, nullptr, &comments), (std::vector<int64_t>{edited, on_pull}));
  EXPECT_NE(old, 0);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].Issue, 4);
  EXPECT_EQ(comments[0].User, "bob");
  EXPECT_EQ(comments[0].Body, "/claude second");
  EXPECT_EQ(comments[0].Created.unix_seconds, kT0 - 300);
  EXPECT_EQ(comments[0].Updated.unix_seconds, kT0 + 60);
  EXPECT_EQ(comments[0].Created.offset_seconds, 3600);  // the server's zone, kept
  EXPECT_EQ(comments[1].Issue, 7);
  EXPECT_EQ(comments[1].Body, "on <the> & pull");
}

TEST_F(IssueCommentsTest, StopsWhenAskedAndFailsOnRefusalsAndPagesThatDoNotRead) {
  FakeRepo repo;
  for (int i = 0; i < 120; ++i) repo.AddComment(1, "alice", "c", kT0 + i);
  forgejo_.SetRepo(repo);
  int handed = 0;
  util::Result<forgejo::commentListing> stopped = forgejo::ListIssueComments(
      Access(), "ambrel/orvane", {.unix_seconds = kT0}, [&](const forgejo::issueComment&) {
        // Returns true 59 times and false on the 60th call. At 50 comments a page that falls on
        // the second page, so the third is not requested.
        return ++handed < 60;
      });
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(handed, 60);
  // Being stopped by the callback is a success, and complete is what tells it from a listing read
  // to its end.
  EXPECT_FALSE(stopped.value().complete);
  EXPECT_EQ(forgejo_.targets().size(), 2u);

  // Each case replaces the reply to the comments request. A refused status is reported with its
  // body if there is one, and a 200 that cannot be read names the page and the JSON error.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {403, R"({"message":"token does not have at least one of required scope(s): [read:issue]"})",
       R"(Forgejo returned HTTP 403: {"message":"token does not have at least one of required scope(s): [read:issue]"} (the token needs read access to the issues of ambrel/orvane))"},
      {500, "", "Forgejo returned HTTP 500"},
      {200, "<html>maintenance</html>", "page 1: invalid character '<' looking for beginning of value"},
      {200, R"({"message":"not a list"})", "page 1: json: cannot unmarshal object into value of type array"},
      {200, R"([{"id":"12"}])", "page 1: json: cannot unmarshal string into field id of type int64"},
  };
  for (const auto& c : cases) {
    forgejo_.UpdateRepo([&](FakeRepo& held) {
      held.comments_reply = test_support::FakeReply{c.status, c.body};
    });
    util::Result<forgejo::commentListing> failed = forgejo::ListIssueComments(
        Access(), "ambrel/orvane", {.unix_seconds = kT0},
        [](const forgejo::issueComment&) { return true; });
    ASSERT_FALSE(failed.ok()) << c.body;
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

// Zero stands for no number. 4294967301 is 2^32 + 5, which a 32-bit reading would turn into 5, and
// a number too large for int64_t gives 0 instead of a clamped value.
TEST(IssueNumberFromURLTest, TakesTheLastSegmentWhenItIsANumber) {
  const struct {
    std::string url;
    int64_t number;
  } cases[] = {
      {"https://forgejo.example.com/ambrel/orvane/issues/12", 12},
      {"https://forgejo.example.com/ambrel/orvane/pulls/4294967301", 4294967301},
      {"", 0},
      {"https://forgejo.example.com/ambrel/orvane/issues/", 0},
      {"https://forgejo.example.com/ambrel/orvane/issues/12#x", 0},
      {"https://forgejo.example.com/ambrel/orvane/issues/-3", 0},
      {"https://forgejo.example.com/a/b/issues/99999999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(forgejo::IssueNumberFromURL(c.url), c.number) << c.url;
}

// A merged pull request has the state "closed" as well, so Merged is what separates cases 3 and 4,
// just as Pull separates a closed pull request from the closed issue 1.
TEST_F(IssueCommentsTest, IssueStateTellsIssuesFromOpenClosedAndMergedPullRequests) {
  FakeRepo repo;
  repo.issues[1] = FakeIssue{.title = "Login <broken>", .state = "closed"};
  repo.issues[2] = FakeIssue{.title = "open pull", .pull = true};
  repo.issues[3] = FakeIssue{.title = "closed pull", .pull = true, .state = "closed"};
  repo.issues[4] = FakeIssue{.title = "merged", .pull = true, .state = "closed", .merged = true};
  forgejo_.SetRepo(repo);
  const struct {
    int64_t number;
    forgejo::issueState state;
  } cases[] = {
      {1, {.Title = "Login <broken>", .State = "closed"}},
      {2, {.Title = "open pull", .State = "open", .Pull = true}},
      {3, {.Title = "closed pull", .State = "closed", .Pull = true}},
      {4, {.Title = "merged", .State = "closed", .Pull = true, .Merged = true}},
  };
  for (const auto& c : cases) {
    util::Result<forgejo::issueState> state = forgejo::FetchIssueState(Access(), "ambrel/orvane", c.number);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state.value().Title, c.state.Title);
    EXPECT_EQ(state.value().State, c.state.State);
    EXPECT_EQ(state.value().Pull, c.state.Pull);
    EXPECT_EQ(state.value().Merged, c.state.Merged);
  }
  // Issue 9 is not in the repository. The compared prefix is 27 characters long and leaves the
  // server's own message open.
  util::Result<forgejo::issueState> missing = forgejo::FetchIssueState(Access(), "ambrel/orvane", 9);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().substr(0, 27), "Forgejo returned HTTP 404: ");
  EXPECT_FALSE(forgejo::FetchIssueState(Access(), "a/../b", 1).ok());
  // The last target is still the one for issue 9, which shows that the repository name with ".."
  // was turned down before a request went out. This check has to follow that call.
  EXPECT_EQ(forgejo_.targets().back(), "/api/v1/repos/ambrel/orvane/issues/9");
}

}  // namespace
