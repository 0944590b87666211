/*
 * Checks which repository names pass as owner/name, running one table through both ValidRepoName
 * and CheckRepoName so that the two cannot drift apart, and pins the full error text for one bad
 * name.
 */
#include "forgejo/repo_name.h"

#include <gtest/gtest.h>

namespace {

TEST(RepoNameTest, OnlyOwnerSlashNameOfPlainCharacters) {
  const struct {
    std::string repo;
    bool valid;
  } cases[] = {
      {"ambrel/orvane", true},
      {"A-b_c.9/x", true},
      {"a/b", true},
      {"a/...", true},
      {".a/b.", true},
      {"a/.git", true},
      {"", false},
      {"ambrel", false},
      {"/", false},
      {"a/", false},
      {"/b", false},
      {"a/b/c", false},
      {"a//b", false},
      {"./b", false},
      {"../b", false},
      {"a/.", false},
      {"a/..", false},
      {"victim/secret/../../../admin/users#", false},
      {"other/repo/issues/9/comments?", false},
      {"a/b?x", false},
      {"a/b#x", false},
      {"a/b%2f", false},
      {"a b/c", false},
      {"a/b\n", false},
      {std::string("a/b\0", 4), false},
      {"a\\b/c", false},
      {"caf\u00e9/x", false},
      {"a:b/c", false},
      {"@a/b", false},
  };
  // One row builds its string with an explicit length of 4, since a plain literal would end at the
  // NUL and test the valid "a/b" instead.
  for (const auto& c : cases) {
    EXPECT_EQ(forgejo::ValidRepoName(c.repo), c.valid) << c.repo;
    // CheckRepoName returns an error that converts to true when set, hence the negation.
    EXPECT_EQ(static_cast<bool>(forgejo::CheckRepoName(c.repo)), !c.valid) << c.repo;
  }
  EXPECT_EQ(forgejo::CheckRepoName("a/..").message(),
            R"(invalid repository name "a/..": want owner/name, each of A-Z a-z 0-9 . _ - and )"
            "neither . nor ..");
}

}  // namespace
