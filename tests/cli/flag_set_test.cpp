/*
 * Feeds argument vectors to a flag set and compares the bound variables, the leftover positionals,
 * the record of which flags were given and the exact error text. Flags write straight into
 * variables through the pointers they were registered with, so registering comes first, then
 * parsing, then the reads. Registering also stores the default, which parsing overwrites only for
 * a value that is valid. The duration cases build sets of their own, because they also compare
 * help text and reuse one set across several parses.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include "cli/help.h"

namespace cli {
namespace {

// A set with one flag of every type, read back after each parse.
struct Fixture {
  // The set is given pointers to the members below and writes through them during Parse, so a
  // copied Fixture would still write into the original; each test builds its own in place.
  FlagSet flags;
  std::string name;
  std::vector<std::string> list;
  // Starts at 0 while the registered default is 5, so reading 5 later proves that registration
  // wrote the default.
  int64_t count = 0;
  int64_t big = 0;
  bool all = false;
  bool help = false;

  Fixture() {
    flags.String("name", &name, "def", "a name");
    flags.StringArray("list", &list, "a list");
    flags.Int("count", &count, 5, "a count");
    flags.Int64("big", &big, 0, "a big number");
    flags.Bool("all", &all, false, "everything");
    flags.Bool("help", 'h', &help, false, "help");
  }
};

using Args = std::vector<std::string>;

TEST(FlagSetTest, ReadsValuesInEveryForm) {
  Fixture f;
  // "0x10" is read by its base prefix as 16, and "-5" is taken as the value of --big although it
  // starts with a dash. A lone "-" and an empty argument are positionals and keep their place
  // among the others.
  const auto rest = f.flags.Parse({"a", "--name", "x", "b", "--count=0x10",
                                   "--big", "-5", "--all", "--list", "p",
                                   "--list=q,r", "-", "", "c"});
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(rest.value(), (Args{"a", "b", "-", "", "c"}));
  EXPECT_EQ(f.name, "x");
  EXPECT_EQ(f.count, 16);
  EXPECT_EQ(f.big, -5);
  EXPECT_TRUE(f.all);
  EXPECT_EQ(f.list, (Args{"p", "q,r"}));  // no splitting at commas
  for (const char* name : {"name", "count", "big", "all", "list"}) {
    EXPECT_TRUE(f.flags.Changed(name)) << name;
  }
  EXPECT_FALSE(f.flags.Changed("help"));
}

TEST(FlagSetTest, KeepsDefaultsOfFlagsNotGiven) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"positional"}).ok());
  EXPECT_EQ(f.name, "def");
  EXPECT_EQ(f.count, 5);
  EXPECT_FALSE(f.flags.Changed("name"));
  EXPECT_FALSE(f.flags.Changed("nosuch"));

  // Given with its default value, a flag still counts as given.
  Fixture g;
  // "--name=" supplies an empty value, which replaces "def"; it is not a missing argument.
  ASSERT_TRUE(g.flags.Parse({"--count", "5", "--name="}).ok());
  EXPECT_TRUE(g.flags.Changed("count"));
  EXPECT_EQ(g.name, "");
  EXPECT_TRUE(g.flags.Changed("name"));
}

TEST(FlagSetTest, BoolsTakeAValueOnlyAfterAnEqualsSign) {
  Fixture f;
  // The bool does not consume "false": it becomes true and the word falls through to the
  // positionals.
  const auto rest = f.flags.Parse({"--all", "false"});
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(f.all);
  EXPECT_EQ(rest.value(), (Args{"false"}));

  Fixture g;
  // Set to true first, since otherwise the false expected below would also hold if Parse wrote
  // nothing.
  g.all = true;
  ASSERT_TRUE(g.flags.Parse({"--all=false", "-h"}).ok());
  EXPECT_FALSE(g.all);
  EXPECT_TRUE(g.flags.Changed("all"));
  EXPECT_TRUE(g.help);
}

TEST(FlagSetTest, ValueIsTheNextArgumentWhateverItLooksLike) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"--name", "--all"}).ok());
  EXPECT_EQ(f.name, "--all");
  EXPECT_FALSE(f.all);
}

TEST(FlagSetTest, DoubleDashEndsTheFlags) {
  Fixture f;
  // Only the first "--" is dropped. The second one and the flag-like words after it come back as
  // positionals, next to the "x" that stood before.
  const auto rest = f.flags.Parse({"x", "--", "--count", "3", "--", "-h"});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), (Args{"x", "--count", "3", "--", "-h"}));
  EXPECT_EQ(f.count, 5);
  EXPECT_FALSE(f.help);
}

TEST(FlagSetTest, ReportsBadFlagsByNameAndValue) {
  // In "-hx" the h is a known shorthand, so the error names only the x, as if it had been given
  // alone. The twenty nines exceed the int64_t maximum of 9223372036854775807 and give a range
  // error, not a syntax error. A flag with a shorthand is named in both forms.
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=3"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"a", "--count"}, "flag needs an argument: --count"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--count", "abc"},
       R"(invalid argument "abc" for "--count" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--big=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--big" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"--all=maybe"},
       R"(invalid argument "maybe" for "--all" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"-h=x"},
       R"(invalid argument "x" for "-h, --help" flag: strconv.ParseBool: parsing "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto rest = f.flags.Parse(c.args);
    ASSERT_FALSE(rest.ok()) << c.args.front();
    EXPECT_EQ(rest.error().message(), c.message);
  }
}

TEST(FlagSetTest, FailedValueLeavesTheFlagUntouched) {
  Fixture f;
  // The whole value has to parse: "1x" is refused, not read as 1.
  ASSERT_FALSE(f.flags.Parse({"--count", "1x"}).ok());
  EXPECT_EQ(f.count, 5);
  EXPECT_FALSE(f.flags.Changed("count"));
}

// A duration flag: read with units, shown as "duration", its zero default
// left unmentioned in help and any other shown in its shortest form.
TEST(FlagSetTest, DurationFlags) {
  FlagSet flags;
  std::chrono::nanoseconds off{}, wait{};
  flags.Duration("off", &off, std::chrono::nanoseconds(0), "off by default");
  flags.Duration("wait", &wait, std::chrono::seconds(90), "how long");
  // Holds before any Parse, because registering the flag has already stored its default.
  EXPECT_EQ(wait, std::chrono::seconds(90));
  EXPECT_EQ(FlagUsages(flags),
            "      --off duration    off by default\n"
            "      --wait duration   how long (default 1m30s)\n");
  ASSERT_TRUE(flags.Parse({"--off", "1.5s", "--wait=250ms"}).ok());
  EXPECT_EQ(off, std::chrono::milliseconds(1500));
  EXPECT_EQ(wait, std::chrono::milliseconds(250));
  const auto bad = flags.Parse({"--off", "5"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid argument \"5\" for \"--off\" flag: time: missing unit in duration \"5\"");
  // The refused "5" leaves the value of the previous successful parse, not the default.
  EXPECT_EQ(off, std::chrono::milliseconds(1500));
}

// Deadlines are computed from durations; one that would overflow them is
// refused with the flag's name, and a year is still taken.
TEST(FlagSetTest, DurationFlagsRefuseMoreThanAYear) {
  FlagSet flags;
  std::chrono::nanoseconds wait{};
  flags.Duration("wait", &wait, std::chrono::seconds(1), "how long");
  // 2562047h is the last whole hour that fits in 64-bit nanoseconds. The second value is one
  // nanosecond past 365 days of 24 hours, and the third shows that the limit holds for negative
  // durations too.
  for (const char* too_long : {"2562047h", "8760h0m0.000000001s", "-8761h"}) {
    const auto bad = flags.Parse({"--wait", too_long});
    ASSERT_FALSE(bad.ok()) << too_long;
    EXPECT_EQ(bad.error().message(), std::string("invalid argument \"") + too_long +
                                         "\" for \"--wait\" flag: longer than the most a "
                                         "duration flag takes, 8760h0m0s");
    EXPECT_EQ(wait, std::chrono::seconds(1));
  }
  ASSERT_TRUE(flags.Parse({"--wait", "8760h"}).ok());
  EXPECT_EQ(wait, std::chrono::hours(8760));
}

}  // namespace
}  // namespace cli
