/*
 * Checks AccessControl::Refusal, which returns an empty string when an event may go ahead and
 * otherwise the reason it may not. Permissions come from FakePermissionLookup, which also records
 * every question, so a test can count lookups as well as check the outcome. The cache test passes
 * in its own clock and moves it by hand instead of waiting.
 */
#include "dispatcher/access_control.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using dispatcher::AccessControl;
using dispatcher::AccessRules;
using dispatcher::wakeupEvent;

// AccessControl is given a pointer to this, so each test declares it first and lets it outlive the
// object under test.
class FakePermissionLookup : public dispatcher::PermissionLookup {
 public:
  util::Result<std::string> Permission(const std::string& repo, const std::string& user) override {
    // Recorded before the answer is looked up, so failed lookups are counted too.
    asked.push_back(repo + " " + user);
    const auto it = answers.find(user);
    // A user without an entry, such as "ghost", stands for a failed lookup, which is different
    // from the answer "none".
    if (it == answers.end()) return util::Error("Forgejo returned HTTP 404");
    return it->second;
  }
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
};

wakeupEvent Comment(const std::string& user, const std::string& repo = "o/r") {
  return {.Event = "issue_comment", .Repo = repo, .Issue = 3, .User = user, .Comment = "/claude x"};
}

TEST(AccessControlTest, RulesAndReasons) {
  FakePermissionLookup lookup;
  lookup.answers = {{"w", "write"}, {"a", "admin"}, {"o", "owner"}, {"r", "read"}, {"n", "none"}};
  const AccessRules users{.users = {"alice", "bob"}};
  const AccessRules writers{.users = {}, .writers = true};
  const AccessRules both{.users = {"alice"}, .writers = true};
  // With no rules even a foreign repository passes. Once there is a rule, the repository must
  // match, so listed "alice" is refused from "other/repo". With both rules set, meeting one is
  // enough: "w" is not listed but can write. If both fail, the reasons are joined with "; ".
  const struct {
    AccessRules rules;
    wakeupEvent evt;
    std::string refusal;
  } cases[] = {
      {{}, Comment(""), ""},  // no rule: nobody is checked
      {{}, Comment("x", "other/repo"), ""},
      {users, Comment("alice"), ""},
      {users, Comment("bob"), ""},
      {users, Comment("Alice"), "not in --allow-user"},  // byte for byte
      {users, Comment(""), "no user"},
      {users, Comment("alice", "other/repo"), "not the dispatcher's repository \"o/r\""},
      {users, Comment("alice", "O/r"), "not the dispatcher's repository \"o/r\""},
      {writers, Comment("w"), ""},
      {writers, Comment("a"), ""},
      {writers, Comment("o"), ""},
      {writers, Comment("r"), "permission \"read\" on the repository is below write"},
      {writers, Comment("n"), "permission \"none\" on the repository is below write"},
      {writers, Comment("ghost"), "permission lookup failed: Forgejo returned HTTP 404"},
      {both, Comment("alice"), ""},
      {both, Comment("w"), ""},
      {both, Comment("r"),
       "not in --allow-user; permission \"read\" on the repository is below write"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no cached permission carries over from the one before.
    AccessControl access("o/r", c.rules, &lookup);
    EXPECT_EQ(access.Refusal(c.evt), c.refusal) << c.evt.User << " " << c.evt.Repo;
  }
}

TEST(AccessControlTest, AnswersAreCachedPerRepositoryAndUserForTheirTime) {
  FakePermissionLookup lookup;
  lookup.answers = {{"w", "write"}, {"r", "read"}};
  // The lambda below captures this by reference, so adding to it later moves the time
  // AccessControl sees.
  auto now = std::chrono::steady_clock::time_point();
  AccessControl access("o/r", {.users = {}, .writers = true}, &lookup, std::chrono::minutes(5),
                       [&] { return now; });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(access.Refusal(Comment("w")), "");
    EXPECT_NE(access.Refusal(Comment("r")), "");
    EXPECT_NE(access.Refusal(Comment("ghost")), "");  // failures are asked again
  }
  // "w" and "r" are asked about once each and then served from the cache, refusals included, while
  // "ghost" is asked about in all five rounds: 2 + 5 = 7.
  EXPECT_EQ(lookup.asked.size(), 2u + 5u);
  // Exactly the cache time, which already counts as expired.
  now += std::chrono::minutes(5);
  lookup.answers["w"] = "read";
  // The refusal shows that the new answer "read" was used, at the cost of one more lookup, the
  // eighth.
  EXPECT_NE(access.Refusal(Comment("w")), "");
  EXPECT_EQ(lookup.asked.back(), "o/r w");
  EXPECT_EQ(lookup.asked.size(), 2u + 5u + 1u);
}

}  // namespace
