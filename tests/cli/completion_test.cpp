/*
 * Runs Complete on the words typed so far, the last being the one under completion, and checks
 * both the candidates and whether file names are wanted. FormatCompletions is then checked on a
 * hand-filled result. The first test uses the real tree from BuildCommandTree, so its lists must
 * change along with the commands there; the flag tests use FixtureTree.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include "cli/tree_fixture.h"
#include "command_tree.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

// Keeps the order, so a candidate that is duplicated or out of place fails the comparison.
Args Values(const Completions& completions) {
  Args values;
  for (const auto& candidate : completions.candidates) values.push_back(candidate.value);
  return values;
}

TEST(CompletionTest, OffersVisibleCommandsOfTheCommandReached) {
  const auto root = BuildCommandTree();
  // The words before the last pick the command, and the last filters by prefix. After "help" they
  // are walked as a path of their own: "help agent d" gives agent's deregister and done. An
  // unknown word or a command without children gives an empty list.
  const struct {
    Args words;
    Args want;
  } cases[] = {
      {{""}, {"agent", "ci", "completion", "dispatcher", "help"}},
      {{"ag"}, {"agent"}},
      {{"c"}, {"ci", "completion"}},
      {{"ci", ""}, {"logs", "workflow"}},
      {{"ci", "workflow", ""}, {"list", "run"}},
      {{"__"}, {}},
      {{"agent", ""}, {"deregister", "done", "register", "slot-info", "wakeup"}},
      {{"agent", "s"}, {"slot-info"}},
      {{"completion", ""}, {"bash", "fish", "powershell", "zsh"}},
      {{"help", "ag"}, {"agent"}},
      {{"help", "agent", "d"}, {"deregister", "done"}},
      {{"nosuch", ""}, {}},
      {{"agent", "slot-info", ""}, {}},
  };
  for (const auto& c : cases) {
    const Completions got = Complete(*root, c.words);
    EXPECT_EQ(Values(got), c.want) << c.words.front() << " ... " << c.words.back();
    EXPECT_FALSE(got.files);
  }
  const Completions agent = Complete(*root, {"ag"});
  ASSERT_EQ(agent.candidates.size(), 1u);
  EXPECT_EQ(agent.candidates[0].description,
            "Agent session utilities (relay registration, wakeup listener)");
}

TEST(CompletionTest, OffersFlagsNotYetGiven) {
  FixtureTree tree;
  // Both "--count 3" and "--count=3" take --count off the list. "-h" appears for "-" but not for
  // "--", which is no prefix of it. In the last case the first "--" ends the flags, so the second
  // is an argument and gets no candidates.
  const struct {
    Args words;
    Args want;
  } cases[] = {
      {{"beta", "--"}, {"--big", "--count", "--help", "--list", "--name", "--verbose"}},
      {{"beta", "-"}, {"--big", "--count", "--help", "-h", "--list", "--name", "--verbose"}},
      {{"beta", "--c"}, {"--count"}},
      {{"beta", "--count", "3", "--c"}, {}},
      {{"beta", "--count=3", "--verbose", "--"}, {"--big", "--help", "--list", "--name"}},
      // A repeatable flag stays on offer.
      {{"beta", "--list", "a", "--l"}, {"--list"}},
      {{"beta", "--", "--"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Values(Complete(*tree.root, c.words)), c.want) << c.words.back();
  }
}

TEST(CompletionTest, FileNamesOnlyForTextFlagValues) {
  FixtureTree tree;
  const struct {
    Args words;
    bool files;
  } cases[] = {
      {{"beta", "--name", ""}, true},
      {{"beta", "--name", "--"}, true},  // a value, even when it looks like a flag
      {{"beta", "--name=sr"}, true},
      {{"beta", "--list", "x"}, true},
      {{"beta", "--count", ""}, false},
      {{"beta", "--count="}, false},
      {{"beta", "--verbose", ""}, false},
      {{"beta", ""}, false},
  };
  for (const auto& c : cases) {
    const Completions got = Complete(*tree.root, c.words);
    // Holds for "--name --" too: the flag's value is being completed, so no flag names come back.
    EXPECT_TRUE(got.candidates.empty()) << c.words[1];
    EXPECT_EQ(got.files, c.files) << c.words[1] << " " << c.words.back();
  }
}

TEST(CompletionTest, FormatsOneLinePerCandidateAndTheFileDirective) {
  Completions completions;
  completions.candidates = {{"agent", "Agent tools"}, {"--x", ""}};
  // An empty description drops the tab as well. The closing line is ":1" without files and ":0"
  // with them, and is printed even when there are no candidates.
  EXPECT_EQ(FormatCompletions(completions), "agent\tAgent tools\n--x\n:1\n");
  completions.files = true;
  completions.candidates.clear();
  EXPECT_EQ(FormatCompletions(completions), ":0\n");
}

}  // namespace
}  // namespace cli
