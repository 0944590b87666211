// The real executable's exit status and output streams for help, unknown
// commands and failures.
#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using test_support::ProcessResult;
using test_support::RunOrvane;

// Compared byte for byte with standard output, so a new command, a reworded summary or changed
// padding has to be repeated here. The closing delimiter stands on its own line, which gives the
// text its final line feed.
constexpr char kRootHelp[] = R"(Harlune orvane monorepo toolkit

Usage:
  orvane [command]

Available Commands:
  agent       Agent session utilities (relay registration, wakeup listener)
  ci          Interact with Forgejo Actions CI
  completion  Generate the autocompletion script for the specified shell
  dispatcher  Non-LLM dispatcher that routes Forgejo events to Claude agent slots
  help        Help about any command

Flags:
  -h, --help   help for orvane

Use "orvane [command] --help" for more information about a command.
)";

constexpr char kAgentHelp[] = R"(Agent session utilities (relay registration, wakeup listener)

Usage:
  orvane agent [command]

Available Commands:
  deregister  Deregister a wakeup URL from the relay (one-shot)
  done        Signal the dispatcher that this slot has finished its assigned work
  register    Register a wakeup URL with the relay (one-shot)
  slot-info   Print the slot name and wakeup listener port for the current worktree
  wakeup      Start a local wakeup listener, register with the relay, and deregister on exit

Flags:
  -h, --help   help for agent

Use "orvane agent [command] --help" for more information about a command.
)";

// Ends in one line feed. FlagErrorsShowTheCommandsUsage adds a second one after it, and that makes
// the blank line between the usage and the repeated message.
constexpr char kSlotInfoUsage[] = R"(Usage:
  orvane agent slot-info [flags]

Flags:
  -h, --help   help for slot-info
)";

// No arguments at all counts as a request for help. Under `agent`, an unknown word also prints the
// group's help with status 0, whereas an unknown word at the root is an error (see the next test).
TEST(CommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"agent"}, kAgentHelp},
      {{"agent", "nosuch", "words"}, kAgentHelp},
      {{"help", "agent"}, kAgentHelp},
      {{"agent", "--help"}, kAgentHelp},
  };
  for (const auto& c : cases) {
    const ProcessResult run = RunOrvane(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The last argument labels a failing case; the check for an empty list is needed because
    // back() on an empty vector is undefined.
    EXPECT_EQ(run.out, c.out) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, UnknownRootCommandIsReportedTwiceWithStatusOne) {
  const ProcessResult run = RunOrvane({"nosuch"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: unknown command \"nosuch\" for \"orvane\"\n"
            "Run 'orvane --help' for usage.\n"
            "unknown command \"nosuch\" for \"orvane\"\n");

  // A near miss adds a suggestion to the message, and `--help` after the unknown word does not
  // turn the failure into help.
  const ProcessResult close = RunOrvane({"agnt", "--help"});
  EXPECT_EQ(close.exit_code, 1);
  // This message ends in a line feed of its own. The "\n" added after it below therefore yields a
  // blank line before the "Run" hint and another at the very end.
  const std::string message =
      "unknown command \"agnt\" for \"orvane\"\n\nDid you mean this?\n\tagent\n";
  EXPECT_EQ(close.err, "Error: " + message + "\nRun 'orvane --help' for usage.\n" +
                           message + "\n");
}

// Covers an unknown long flag, an unknown short flag and a known flag with a bad value. All three
// print the error, the usage of the command that was reached, a blank line and the bare message,
// with nothing on standard output.
TEST(CommandLineTest, FlagErrorsShowTheCommandsUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"agent", "slot-info", "--bogus"}, "unknown flag: --bogus"},
      {{"agent", "slot-info", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"agent", "slot-info", "--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const ProcessResult run = RunOrvane(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.message + "\n" + kSlotInfoUsage + "\n" +
                           c.message + "\n");
  }
}

TEST(CommandLineTest, CompletionWritesAScriptPerShell) {
  // Declaring the loop variable as std::string converts each literal, so that `shell + "
  // completion..."` below joins strings.
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    const ProcessResult run = RunOrvane({"completion", shell});
    EXPECT_EQ(run.exit_code, 0) << shell;
    EXPECT_NE(run.out.find(shell + " completion for orvane"), std::string::npos) << shell;
    // The search needs two underscores directly before "complete", so a function name such as
    // `__orvane_complete` does not satisfy it.
    EXPECT_NE(run.out.find("__complete"), std::string::npos) << shell;
  }
  const ProcessResult group = RunOrvane({"completion"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("  bash        Generate the autocompletion script for bash\n"),
            std::string::npos)
      << group.out;
}

TEST(CommandLineTest, HiddenCompletionRequestAnswersWithCandidates) {
  const ProcessResult run = RunOrvane({"__complete", "agent", "slot-info", "--"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "--help\thelp for slot-info\n:1\n");
  // The hidden command answers when called but must stay out of the root help.
  EXPECT_EQ(RunOrvane({"--help"}).out.find("__complete"), std::string::npos);
}

TEST(CommandLineTest, FailedWriteToStandardOutputIsAFailure) {
  // Writes to /dev/full fail for lack of space. The binary's path arrives as `$0`, and `exec`
  // replaces the shell, so the status and error text checked below come from the binary itself.
  const ProcessResult run = test_support::RunProcess(
      {"sh", "-c", "exec \"$0\" --help >/dev/full", test_support::OrvaneBinary()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "writing standard output: no space left on device\n");
}

}  // namespace
