/*
 * Compares HelpText and UsageText with complete expected texts, so spacing, order and line ends
 * all count. HelpText opens with a description and goes on to usage, commands and flags; UsageText
 * starts at the usage line. The commands and flags come from FixtureTree, so a change there has to
 * be matched here, except in the last test, which builds its own tree.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/tree_fixture.h"

namespace cli {
namespace {

TEST(HelpTest, GroupListsVisibleCommandsSortedWithAlignedDescriptions) {
  FixtureTree tree;
  // The hidden "zz" is absent. Short names are padded to 11 characters plus a space, so
  // descriptions start at the same column.
  EXPECT_EQ(HelpText(*tree.root), R"(A tool

Usage:
  tool [command]

Available Commands:
  alpha       Alpha group
  beta        Beta runs
  help        Help about any command

Flags:
  -h, --help   help for tool

Use "tool [command] --help" for more information about a command.
)");
}

TEST(HelpTest, RunnableCommandShowsLongHelpAndEveryFlagSorted) {
  FixtureTree tree;
  // The long help loses its trailing blanks and newlines. The second line of --count's text is
  // indented to the description column, with the default after it. The zero default of --big is
  // left out, while the quotes inside --name's default are escaped.
  EXPECT_EQ(HelpText(*tree.beta), R"(Beta does things.

At length.

Usage:
  tool beta <file> [flags]

Flags:
      --big int            a big one
      --count int          how many
                           or none (default 3)
  -h, --help               help for beta
      --list stringArray   repeatable
      --name string        the name (default "x \"y\"")
      --verbose            talk more (default true)
)");
}

TEST(HelpTest, NestedGroupShowsItsPathAndShortHelp) {
  FixtureTree tree;
  EXPECT_EQ(HelpText(*tree.root->FindChild("alpha")), R"(Alpha group

Usage:
  tool alpha [command]

Available Commands:
  leaf        A leaf

Flags:
  -h, --help   help for alpha

Use "tool alpha [command] --help" for more information about a command.
)");
}

TEST(HelpTest, LongNamesWidenTheCommandColumn) {
  Command root({.use = "tool"});
  root.AddCommand({.use = "a-rather-long-name", .short_help = "Long"})
      .SetRun([](Command&, const std::vector<std::string>&) { return util::Error(); });
  root.AddCommand({.use = "b", .short_help = "Short"})
      .SetRun([](Command&, const std::vector<std::string>&) { return util::Error(); });
  // The longest name has 18 characters, more than the usual 11, so the column grows to 18 plus one
  // space and "b" is padded to match.
  EXPECT_EQ(UsageText(root), R"(Usage:
  tool [command]

Available Commands:
  a-rather-long-name Long
  b                  Short

Flags:
  -h, --help   help for tool

Use "tool [command] --help" for more information about a command.
)");
}

}  // namespace
}  // namespace cli
