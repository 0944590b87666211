// `agent slot-info` run for real in slot-shaped directories.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using test_support::ProcessResult;
using test_support::RunOrvane;
using test_support::TempDir;

TEST(SlotInfoTest, PrintsNameAndPortOfTheDeepestSlotDirectory) {
  const struct {
    std::string dir;  // below a temporary directory
    std::string out;
  } cases[] = {
      {"home/dev/orvane-slot-2/src/pkg", "slot=orvane-slot-2\nport=20000\n"},
      {"w/orvane-slot-1/nested/orvane-slot-4", "slot=orvane-slot-4\nport=20002\n"},
      {"orvane-slot-3x", "slot=orvane-slot-3x\nport=20001\n"},
      {"orvane-slot-007", "slot=orvane-slot-007\nport=20005\n"},
      {"orvane-slot-+2", "slot=orvane-slot-+2\nport=20000\n"},
      {"orvane-slot-50000", "slot=orvane-slot-50000\nport=69998\n"},
      {"orvane-slot-6/orvane-slot-0/orvane-slot--1/orvane-slot-/Orvane-slot-1/"
       "my-orvane-slot-1/orvane-slot",
       "slot=orvane-slot-6\nport=20004\n"},
      {"orvane-slot-9/orvane-slot-99999999999999999999",
       "slot=orvane-slot-9\nport=20007\n"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const std::string dir = temp.MakeDirs(c.dir);
    // Extra words are ignored: the command takes no arguments.
    const ProcessResult run = RunOrvane({"agent", "slot-info", "extra"}, {.cwd = dir});
    EXPECT_EQ(run.exit_code, 0) << c.dir << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.dir;
    EXPECT_EQ(run.err, "");
  }
}

TEST(SlotInfoTest, OutsideASlotFailsNamingThePath) {
  TempDir temp;
  const std::string dir = temp.MakeDirs("plain/dir");
  const ProcessResult run = RunOrvane({"agent", "slot-info"}, {.cwd = dir});
  const std::string message =
      "not inside a orvane-slot-N worktree (current path: " + dir + ")";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Error: " + message + "\nUsage:\n", 0), 0u) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n\n" + message + "\n")) << run.err;
}

TEST(SlotInfoTest, WorktreeEnteredThroughALinkKeepsTheLinksName) {
  TempDir temp;
  const std::string real = temp.MakeDirs("store/checkout-a");
  const std::string link = temp.path() + "/orvane-slot-5";
  std::filesystem::create_directory_symlink(real, link);

  // PWD names the directory through the link: the link's name counts.
  ProcessResult run = RunOrvane({"agent", "slot-info"}, {.cwd = link});
  EXPECT_EQ(run.out, "slot=orvane-slot-5\nport=20003\n") << run.err;

  // The other way round: a slot directory reached through a link that is
  // not slot-shaped is seen under the link's name, and so outside a slot.
  const std::string slot = temp.MakeDirs("orvane-slot-7");
  const std::string plain_link = temp.path() + "/plain";
  std::filesystem::create_directory_symlink(slot, plain_link);
  run = RunOrvane({"agent", "slot-info"}, {.cwd = plain_link});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("(current path: " + plain_link + ")"), std::string::npos)
      << run.err;
}

TEST(SlotInfoTest, PwdIsIgnoredUnlessItNamesTheWorkingDirectory) {
  TempDir temp;
  const std::string slot = temp.MakeDirs("orvane-slot-2/src");
  const std::string other = temp.MakeDirs("orvane-slot-9");
  const struct {
    std::optional<std::string> pwd;
  } cases[] = {
      {other},                            // another directory
      {"orvane-slot-9"},                  // relative
      {std::nullopt},                     // unset
      {temp.path() + "/orvane-slot-8"},   // missing
  };
  for (const auto& c : cases) {
    const ProcessResult run =
        RunOrvane({"agent", "slot-info"}, {.cwd = slot, .env = {{"PWD", c.pwd}}});
    EXPECT_EQ(run.out, "slot=orvane-slot-2\nport=20000\n")
        << c.pwd.value_or("(unset)") << ": " << run.err;
  }
}

TEST(SlotInfoTest, RemovedWorkingDirectoryIsReported) {
  TempDir temp;
  const std::string doomed = temp.MakeDirs("orvane-slot-1");
  const ProcessResult run = test_support::RunProcess(
      {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" agent slot-info",
       test_support::OrvaneBinary(), doomed});
  const std::string message = "getting working directory: getwd: no such file or directory";
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: " + message + "\n")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
}

// Names are printed for `eval`: a worktree named to smuggle in a command
// must still only set $slot and $port, in every shell that may read them.
TEST(SlotInfoTest, HostileNamesEvaluateToVariablesAndRunNothing) {
  const std::string hostile[] = {
      "orvane-slot-1;touch pwned",
      "orvane-slot-1$(touch pwned)",
      "orvane-slot-1`touch pwned`",
      "orvane-slot-1'$(touch pwned)'",
      "orvane-slot-1\"$(touch pwned)\"",
      "orvane-slot-1';touch pwned;'",
      "orvane-slot-1 touch pwned",
      "orvane-slot-1&touch pwned|",
      "orvane-slot-1\ntouch pwned",
      "orvane-slot- 1${IFS}x$HOME",
  };
  std::vector<std::string> shells = {"bash", "sh"};
  if (test_support::RunProcess({"sh", "-c", "command -v zsh"}).exit_code == 0) {
    shells.push_back("zsh");
  }
  for (const std::string& name : hostile) {
    TempDir temp;
    const std::string dir = temp.MakeDirs(name);
    const ProcessResult plain = RunOrvane({"agent", "slot-info"}, {.cwd = dir});
    ASSERT_EQ(plain.exit_code, 0) << name << ": " << plain.err;
    EXPECT_TRUE(plain.out.starts_with("slot='")) << plain.out;

    // Unquoted, the shell splits the output into words and eval joins them
    // with single blanks: a run of blanks or a line feed becomes one blank.
    std::string split_name;
    for (const char c : name) {
      const bool blank = c == ' ' || c == '\n' || c == '\t';
      if (blank && !split_name.empty() && split_name.back() == ' ') continue;
      split_name += blank ? ' ' : c;
    }
    const int port = 19999;  // every name is slot 1
    for (const std::string& shell : shells) {
      for (const bool quoted : {false, true}) {
        SCOPED_TRACE(shell + (quoted ? " quoted " : " unquoted ") + name);
        const std::string script =
            std::string(quoted ? "eval \"$(\"$ORVANE\" agent slot-info)\""
                               : "eval $(\"$ORVANE\" agent slot-info)") +
            "; printf '%s|%s' \"$slot\" \"$port\"";
        const ProcessResult run = test_support::RunProcess(
            {shell, "-c", script},
            {.cwd = dir, .env = {{"ORVANE", test_support::OrvaneBinary()}}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, (quoted ? name : split_name) + "|" + std::to_string(port));
        EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
      }
    }
  }
}

}  // namespace
