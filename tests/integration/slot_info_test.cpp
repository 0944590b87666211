// `agent slot-info` run for real in slot-shaped directories.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "util/go_quote.h"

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

// The shells that may read the output: bash, dash (what sh is on Debian),
// sh, and zsh when installed.
std::vector<std::string> Shells() {
  std::vector<std::string> shells = {"bash", "sh"};
  for (const char* optional : {"dash", "zsh"}) {
    if (test_support::RunProcess({"sh", "-c", std::string("command -v ") + optional}).exit_code ==
        0) {
      shells.push_back(optional);
    }
  }
  return shells;
}

// Runs `eval $(orvane agent slot-info)`, quoted or not, in `dir` under
// `shell`, then prints "$slot|$port".
ProcessResult EvalSlotInfo(const std::string& shell, bool quoted, const std::string& dir) {
  const std::string script = std::string(quoted ? "eval \"$(\"$ORVANE\" agent slot-info)\""
                                                : "eval $(\"$ORVANE\" agent slot-info)") +
                             "; printf '%s|%s' \"$slot\" \"$port\"";
  return test_support::RunProcess(
      {shell, "-c", script}, {.cwd = dir, .env = {{"ORVANE", test_support::OrvaneBinary()}}});
}

// Names are printed for `eval`, and the help shows it unquoted too. There
// no quoting survives: the shell splits and globs the output before eval
// reads it, so a `*` in the name is matched against the directory's files
// and a crafted file name is run. A name holding anything a shell expands
// is refused, naming the directory, and nothing is printed; eval then runs
// nothing, quoted or not, in every shell.
TEST(SlotInfoTest, NamesAShellWouldExpandAreRefusedAndRunNothing) {
  const std::string hostile[] = {
      "orvane-slot-1*",
      "orvane-slot-1?",
      "orvane-slot-1[a-z]*",
      "orvane-slot-1;touch pwned",
      "orvane-slot-1$(touch pwned)",
      "orvane-slot-1`touch pwned`",
      "orvane-slot-1'$(touch pwned)'",
      "orvane-slot-1\"$(touch pwned)\"",
      "orvane-slot-1';touch pwned;'",
      "orvane-slot-1 touch pwned",
      "orvane-slot-1&touch pwned|",
      "orvane-slot-1\ntouch pwned",
      "orvane-slot-1~",
      "orvane-slot- 1${IFS}x$HOME",
  };
  // What the glob names would have matched had the name been printed in
  // quotes: files whose names close the quote and run a command.
  const std::string crafted[] = {
      "slot='orvane-slot-1';touch pwned #'",
      "slot='orvane-slot-1x';touch pwned #'",
      "slot=orvane-slot-1;touch pwned #",
      "slot=orvane-slot-1x;touch pwned #",
  };
  const std::vector<std::string> shells = Shells();
  for (const std::string& name : hostile) {
    TempDir temp;
    const std::string dir = temp.MakeDirs(name);
    for (const std::string& file : crafted) std::ofstream(dir + "/" + file) << "";
    const ProcessResult plain = RunOrvane({"agent", "slot-info"}, {.cwd = dir});
    EXPECT_EQ(plain.exit_code, 1) << name;
    EXPECT_EQ(plain.out, "") << name;
    const std::string message = "slot directory " + util::Quote(dir) +
                                ": a slot name may hold only letters, digits and -_.+ (a shell "
                                "would expand the others); rename the directory";
    EXPECT_TRUE(plain.err.ends_with("\n" + message + "\n")) << plain.err;
    for (const std::string& shell : shells) {
      for (const bool quoted : {false, true}) {
        SCOPED_TRACE(shell + (quoted ? " quoted " : " unquoted ") + name);
        const ProcessResult run = EvalSlotInfo(shell, quoted, dir);
        EXPECT_EQ(run.out, "|");
        EXPECT_FALSE(std::filesystem::remove(dir + "/pwned"));
      }
    }
  }
}

// Ordinary names are printed as they are, and read back the same either
// way, crafted files or not.
TEST(SlotInfoTest, PlainNamesEvaluateTheSameQuotedOrNot) {
  for (const std::string name : {"orvane-slot-1", "orvane-slot-2.a_b+c-d", "orvane-slot-+3x"}) {
    TempDir temp;
    const std::string dir = temp.MakeDirs(name);
    std::ofstream(dir + "/slot=" + name + ";touch pwned #") << "";
    std::ofstream(dir + "/*") << "";
    const std::string port = std::to_string(19998 + (name[12] == '+' ? 3 : name[12] - '0'));
    const ProcessResult plain = RunOrvane({"agent", "slot-info"}, {.cwd = dir});
    EXPECT_EQ(plain.out, "slot=" + name + "\nport=" + port + "\n") << plain.err;
    for (const std::string& shell : Shells()) {
      for (const bool quoted : {false, true}) {
        SCOPED_TRACE(shell + (quoted ? " quoted " : " unquoted ") + name);
        const ProcessResult run = EvalSlotInfo(shell, quoted, dir);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, name + "|" + port);
        EXPECT_FALSE(std::filesystem::remove(dir + "/pwned"));
      }
    }
  }
}

}  // namespace
