/*
 * Finds the checked-out branch by reading git's files directly. checkedOutBranch climbs from the
 * given directory, asking GitDirOf at each level, and reads HEAD in the first git directory found.
 * An empty result from GitDirOf means "look further up", while an error ends the search.
 */
#include "agent/git_branch.h"

#include <sys/stat.h>

#include <string_view>

#include "util/file_io.h"

namespace agent {
namespace {

std::string_view TrimLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

// The git directory of the work tree at `dir`, "" when `dir` has none.
util::Result<std::string> GitDirOf(const std::string& dir) {
  // For "/" this gives "/.git" rather than "//.git".
  const std::string dot_git = (dir == "/" ? "" : dir) + "/.git";
  struct stat info;
  if (stat(dot_git.c_str(), &info) != 0) return std::string();
  if (S_ISDIR(info.st_mode)) return dot_git;
  util::Result<std::string> text = util::ReadWholeFile(dot_git);
  if (!text.ok()) return text.error();
  constexpr std::string_view kPrefix = "gitdir: ";
  const std::string_view line = TrimLine(text.value());
  if (!line.starts_with(kPrefix)) return util::Error(dot_git + ": not a gitdir file");
  std::string git_dir(line.substr(kPrefix.size()));
  // A relative gitdir is relative to the directory holding the .git file, not to the process's
  // working directory.
  if (!git_dir.starts_with('/')) git_dir = dir + "/" + git_dir;
  return git_dir;
}

}  // namespace

util::Result<std::string> checkedOutBranch(const std::string& dir) {
  std::string at = dir;
  while (true) {
    util::Result<std::string> git_dir = GitDirOf(at);
    if (!git_dir.ok()) return git_dir.error();
    if (!git_dir.value().empty()) {
      util::Result<std::string> head = util::ReadWholeFile(git_dir.value() + "/HEAD");
      if (!head.ok()) return util::Wrap("reading HEAD", head.error());
      constexpr std::string_view kRef = "ref: refs/heads/";
      const std::string_view line = TrimLine(head.value());
      if (!line.starts_with(kRef)) return util::Error("HEAD of " + at + " is detached");
      // Only the prefix is cut, so "ref: refs/heads/fix/login" gives "fix/login".
      return std::string(line.substr(kRef.size()));
    }
    const std::size_t slash = at.rfind('/');
    if (at.empty() || at == "/" || slash == std::string::npos) {
      return util::Error(dir + " is not inside a git work tree");
    }
    // "/srv/app" goes on to "/srv" and then "/", where the search ends; a relative "a/b" ends
    // after "a".
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

}  // namespace agent
