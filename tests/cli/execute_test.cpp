/*
 * Runs whole command lines through RunCaptured on a FixtureTree and compares the returned error
 * with what reached each stream: help goes to out, errors and usage to err. Expected help comes
 * from HelpText and UsageText, so these tests fix which command is reached and leave the layout to
 * the help tests. The tree keeps flag values and beta's run count, which later checks in the same
 * test rely on.
 */
#include "cli/execute.h"

#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/tree_fixture.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

TEST(ExecuteTest, FailedRunPrintsErrorThenUsageAndReturnsTheMessage) {
  FixtureTree tree;
  const Captured run = RunCaptured(*tree.root, {"beta", "fail"});
  EXPECT_EQ(run.error.message(), "boom: it failed");
  EXPECT_EQ(run.out, "");
  // The "Error: " prefix exists only in the printed text, not in the returned message. The usage
  // shown is that of the command that failed, not the root's.
  EXPECT_EQ(run.err, "Error: boom: it failed\n" + UsageText(*tree.beta) + "\n");
}

TEST(ExecuteTest, UnknownRootCommandPointsAtHelpAndSuggestsCloseNames) {
  FixtureTree tree;
  const Captured plain = RunCaptured(*tree.root, {"nosuch"});
  EXPECT_EQ(plain.error.message(), R"(unknown command "nosuch" for "tool")");
  // With no command found, a one-line hint takes the place of the usage text.
  EXPECT_EQ(plain.err,
            "Error: unknown command \"nosuch\" for \"tool\"\n"
            "Run 'tool --help' for usage.\n");
  EXPECT_EQ(plain.out, "");

  const Captured close = RunCaptured(*tree.root, {"alpah"});
  EXPECT_EQ(close.error.message(),
            "unknown command \"alpah\" for \"tool\"\n\nDid you mean this?\n\talpha\n");
  // This message already ends in a newline after the suggestion, so the added one leaves a blank
  // line before the hint.
  EXPECT_EQ(close.err, "Error: " + close.error.message() +
                           "\nRun 'tool --help' for usage.\n");

  // Case is ignored, prefixes count, hidden and help commands are never
  // offered.
  const struct {
    std::string typed;
    std::string suggestions;
  } cases[] = {
      {"ALPHA", "\talpha\n"}, {"be", "\tbeta\n"}, {"zz1", ""},
      {"hel", ""},            {"xyzzy", ""},      {"bet", "\tbeta\n"},
  };
  // "ALPHA" would differ from "alpha" in all five letters if case counted. "zz1" is one letter
  // away from the hidden "zz", and "hel" is a prefix of "help", yet both get the bare message
  // without a "Did you mean" part.
  for (const auto& c : cases) {
    const Captured run = RunCaptured(*tree.root, {c.typed});
    const std::string head = "unknown command \"" + c.typed + "\" for \"tool\"";
    EXPECT_EQ(run.error.message(),
              c.suggestions.empty() ? head
                                    : head + "\n\nDid you mean this?\n" + c.suggestions)
        << c.typed;
  }
}

TEST(ExecuteTest, GroupsShowHelpWhateverWordsFollow) {
  const struct {
    Args args;
    Args shown;  // names below the root of the command whose help shows
  } cases[] = {
      {{}, {}},
      {{"-h"}, {}},
      {{"alpha"}, {"alpha"}},
      {{"alpha", "nosuch", "x"}, {"alpha"}},
      {{"--help", "alpha"}, {"alpha"}},
      {{"alpha", "leaf", "-h"}, {"alpha", "leaf"}},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so that nothing a parse leaves behind can reach the next one.
    FixtureTree tree;
    const Captured run = RunCaptured(*tree.root, c.args);
    EXPECT_TRUE(run.error.ok()) << run.error.message();
    EXPECT_EQ(run.err, "");
    // An empty path finds the root itself, which is what the first two cases expect.
    const Command* shown = FindCommand(*tree.root, c.shown).command;
    EXPECT_EQ(run.out, HelpText(*shown));
  }
}

TEST(ExecuteTest, FlagsAndArgumentsMayComeInAnyOrder) {
  FixtureTree tree;
  // A flag before the command's name belongs to the command found.
  const Captured run = RunCaptured(
      *tree.root, {"--count", "7", "beta", "one", "--name=n", "two", "--", "--big", "1"});
  ASSERT_TRUE(run.error.ok()) << run.error.message();
  // The search for the command has to step over "7" as the value of --count to reach "beta"; the
  // flag is then parsed by beta.
  EXPECT_EQ(tree.count, 7);
  EXPECT_EQ(tree.name, "n");
  // "--big" stands after "--", so it is an argument: big keeps its default 0, and both "--big" and
  // "1" reach the run function, without the "--" itself.
  EXPECT_EQ(tree.big, 0);
  EXPECT_EQ(tree.beta_args, (Args{"one", "two", "--big", "1"}));
}

TEST(ExecuteTest, HelpFlagWinsOverEverythingButBadFlags) {
  FixtureTree tree;
  // Help replaces the run, although the arguments and --count are valid.
  const Captured help = RunCaptured(*tree.root, {"beta", "x", "--help", "--count=1"});
  EXPECT_TRUE(help.error.ok());
  EXPECT_EQ(help.out, HelpText(*tree.beta));
  EXPECT_EQ(tree.beta_runs, 0);

  // Parsing goes on past --help, so a bad flag after it still turns the call into an error and no
  // help is printed.
  const Captured bad = RunCaptured(*tree.root, {"beta", "--help", "--nope"});
  EXPECT_EQ(bad.error.message(), "unknown flag: --nope");
  EXPECT_EQ(bad.err, "Error: unknown flag: --nope\n" + UsageText(*tree.beta) + "\n");
  EXPECT_EQ(bad.out, "");
}

TEST(ExecuteTest, ArgumentCountIsCheckedBeforeTheRun) {
  FixtureTree tree;
  tree.beta->SetArgCheck(ExactArgs(1));
  for (const Args& args : {Args{"beta"}, Args{"beta", "a", "b"}}) {
    const Captured run = RunCaptured(*tree.root, args);
    // The command's own name is the first word, hence the minus one: {"beta"} reports 0 received
    // and {"beta", "a", "b"} reports 2.
    EXPECT_EQ(run.error.message(), "accepts 1 arg(s), received " +
                                       std::to_string(args.size() - 1));
  }
  // A count of zero shows that both calls were refused before the run function was entered.
  EXPECT_EQ(tree.beta_runs, 0);
  EXPECT_TRUE(RunCaptured(*tree.root, {"beta", "a"}).error.ok());
  EXPECT_EQ(tree.beta_runs, 1);
}

TEST(ExecuteTest, ExceptionsBecomeErrors) {
  FixtureTree tree;
  const Captured run = RunCaptured(*tree.root, {"beta", "throw"});
  // Execute catches what the run function throws and adds the "internal error: " prefix, which an
  // error returned normally does not get.
  EXPECT_EQ(run.error.message(), "internal error: thrown");
}

TEST(ExecuteTest, HelpCommandShowsTheNamedCommandsHelp) {
  FixtureTree tree;
  EXPECT_EQ(RunCaptured(*tree.root, {"help"}).out, HelpText(*tree.root));
  EXPECT_EQ(RunCaptured(*tree.root, {"help", "beta"}).out, HelpText(*tree.beta));
  EXPECT_EQ(RunCaptured(*tree.root, {"help", "alpha", "leaf"}).out,
            HelpText(*tree.root->FindChild("alpha")->FindChild("leaf")));
  // Below the root an unknown word stops the walk, as on the command line.
  EXPECT_EQ(RunCaptured(*tree.root, {"help", "alpha", "nosuch"}).out,
            HelpText(*tree.root->FindChild("alpha")));

  // Directly under the root an unknown word is an error with suggestions, unlike the unknown word
  // below alpha, which just shows alpha's help.
  const Captured unknown = RunCaptured(*tree.root, {"help", "alpah"});
  EXPECT_EQ(unknown.error.message(),
            "unknown help topic \"alpah\" for \"tool\"\n\nDid you mean this?\n\talpha\n");
  EXPECT_EQ(unknown.out, "");
}

TEST(ExecuteTest, FindCommandSkipsFlagValues) {
  FixtureTree tree;
  // "--count" is not the root's flag, so it is taken to hold the next word.
  FoundCommand found = FindCommand(*tree.root, {"--count", "beta", "alpha"});
  EXPECT_EQ(found.command->Name(), "alpha");
  // Only the command's name is taken out; skipped flags and their supposed values stay, in order,
  // for the command to parse.
  EXPECT_EQ(found.args, (Args{"--count", "beta"}));

  found = FindCommand(*tree.root, {"beta", "--verbose", "x"});
  // Once beta is reached its --verbose is left in the arguments, with the word after it.
  EXPECT_EQ(found.command, tree.beta);
  EXPECT_EQ(found.args, (Args{"--verbose", "x"}));

  found = FindCommand(*tree.root, {"--", "beta"});
  // "--" ends the search, so a command name after it is not looked up and the root is the result.
  EXPECT_EQ(found.command, tree.root.get());
}

}  // namespace
}  // namespace cli
