// Reading the checked-out branch from a work tree's HEAD, git not run.
#include <fstream>

#include <gtest/gtest.h>

#include "agent/git_branch.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// anything reads it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(GitBranchTest, FromTheNearestWorkTreeUp) {
  TempDir temp;
  const std::string plain = temp.MakeDirs("plain/.git");
  // Only refs/heads/ is taken off, so the slash within feat/x must survive.
  Write(plain + "/HEAD", "ref: refs/heads/feat/x\n");
  // This directory has no .git of its own; the search has to climb two levels to plain.
  const std::string deep = temp.MakeDirs("plain/src/deep");

  // A linked work tree: .git is a file naming its own git directory,
  // relative or absolute.
  const std::string linked_git = temp.MakeDirs("plain/.git/worktrees/w");
  Write(linked_git + "/HEAD", "ref: refs/heads/w-branch\n");
  const std::string relative = temp.MakeDirs("relative");
  // The path counts from the directory that holds the .git file:
  // relative/../plain/.git/worktrees/w.
  Write(relative + "/.git", "gitdir: ../plain/.git/worktrees/w\n");
  const std::string absolute = temp.MakeDirs("absolute");
  Write(absolute + "/.git", "gitdir: " + linked_git + "\n");

  const std::string detached = temp.MakeDirs("detached/.git");
  // A bare commit hash without "ref: " means that no branch is checked out.
  Write(detached + "/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  const std::string bad_file = temp.MakeDirs("bad");
  Write(bad_file + "/.git", "not a gitdir line\n");

  const std::vector<std::pair<std::string, std::string>> found = {
      {temp.path() + "/plain", "feat/x"},
      {deep, "feat/x"},
      {relative, "w-branch"},
      {absolute, "w-branch"},
  };
  for (const auto& [dir, branch] : found) {
    const util::Result<std::string> read = agent::checkedOutBranch(dir);
    ASSERT_TRUE(read.ok()) << dir << ": " << read.error().message();
    EXPECT_EQ(read.value(), branch) << dir;
  }
  // A .git file that cannot be understood is an error at that place, and the message names the
  // file itself; for a detached HEAD it names the work tree.
  const std::vector<std::pair<std::string, std::string>> failed = {
      {temp.path() + "/detached", "HEAD of " + temp.path() + "/detached is detached"},
      {bad_file, bad_file + "/.git: not a gitdir file"},
  };
  for (const auto& [dir, message] : failed) {
    const util::Result<std::string> read = agent::checkedOutBranch(dir);
    ASSERT_FALSE(read.ok()) << dir;
    EXPECT_EQ(read.error().message(), message);
  }
}

}  // namespace
