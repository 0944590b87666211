// The completion scripts loaded into real shells, asked to complete partial
// command lines against the real executable.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::RunProcess;

// The shells find `orvane` on PATH, as a user's would.
ProcessOptions ShellOptions(const test_support::TempDir& home) {
  // The binary's own directory goes first on PATH, so the `orvane` that the drivers call by name
  // is the one under test. HOME points at the empty temporary directory, which keeps a developer's
  // shell settings out of the result.
  const std::string bin =
      std::filesystem::path(test_support::OrvaneBinary()).parent_path().string();
  return {.env = {{"PATH", bin + ":/usr/bin:/bin"}, {"HOME", home.path()}}};
}

bool HaveShell(const std::string& shell) {
  // The shell's name is passed as `$0` instead of being pasted into the script; `command -v` exits
  // with 0 when it finds the name.
  return RunProcess({"sh", "-c", "command -v \"$0\"", shell}).exit_code == 0;
}

// Does by hand what bash does on a Tab key. `read` drops a trailing blank, so an empty word is
// added to put the cursor on a new word: "orvane ag" gives COMP_CWORD 1, "orvane agent " gives 2.
// With no candidates, printf still runs its format once and prints "[]".
constexpr char kBashDriver[] = R"SH(
source <(orvane completion bash) || exit 3
complete -p orvane
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
read -r -a COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMPREPLY=()
__orvane_complete
printf '[%s]\n' "${COMPREPLY[@]}"
)SH";

TEST(CompletionShellsTest, BashCompletesCommandsAndFlags) {
  // A missing shell fails the test instead of skipping it, so the scripts cannot go untested
  // unnoticed.
  ASSERT_TRUE(HaveShell("bash")) << "scripts/setup.sh --test installs bash";
  const test_support::TempDir home;
  const struct {
    std::string line;
    std::string candidates;
  } cases[] = {
      {"orvane ", "[agent]\n[ci]\n[completion]\n[dispatcher]\n[help]\n"},
      {"orvane ag", "[agent]\n"},
      {"orvane agent ", "[deregister]\n[done]\n[register]\n[slot-info]\n[wakeup]\n"},
      {"orvane agent wakeup --ev", "[--events]\n"},
      {"orvane agent slot-info --", "[--help]\n"},
      {"orvane --he", "[--help]\n"},
      {"orvane help agent s", "[slot-info]\n"},
      {"orvane completion bash --no", "[--no-descriptions]\n"},
      {"orvane completion ", "[bash]\n[fish]\n[powershell]\n[zsh]\n"},
      {"orvane nosuch ", "[]\n"},
  };
  for (const auto& c : cases) {
    // The argument after the script becomes `$0`, so "driver" fills that place and the command
    // line arrives as `$1`.
    const ProcessResult run =
        RunProcess({"bash", "--norc", "-c", kBashDriver, "driver", c.line},
                   ShellOptions(home));
    EXPECT_EQ(run.exit_code, 0) << c.line << ": " << run.err;
    // The first line comes from `complete -p` and shows that the script registered its function;
    // the candidates follow in order, one per line.
    EXPECT_EQ(run.out, "complete -o default -F __orvane_complete orvane\n" + c.candidates)
        << c.line;
  }
}

// `${(@P)4}` expands the array whose name is the fourth argument. `$2` is left unquoted because
// zsh then drops it when empty, so no stray argument reaches `orvane`. CURRENT counts from 1,
// hence no subtraction as in the bash driver: "orvane ag" gives 2.
constexpr char kZshDriver[] = R"SH(
# Stand-ins for the completion system's functions record what the script
# hands them.
compdef() { print -r -- "compdef $*" }
_describe() { print -rl -- "${(@P)4}" }
_files() { print -r -- "(files)" }
source <(orvane completion zsh $2) || exit 3
words=(${(z)1})
[[ $1 == *' ' ]] && words+=("")
CURRENT=${#words}
_orvane
)SH";

TEST(CompletionShellsTest, ZshHandsCandidatesWithDescriptionsToDescribe) {
  ASSERT_TRUE(HaveShell("zsh")) << "scripts/setup.sh --test installs zsh";
  const test_support::TempDir home;
  const struct {
    std::string line;
    std::string flags;
    std::string out;
  } cases[] = {
      {"orvane ag", "",
       "agent:Agent session utilities (relay registration, wakeup listener)\n"},
      {"orvane ag", "--no-descriptions", "agent\n"},
      {"orvane agent slot-info --", "", "--help:help for slot-info\n"},
      {"orvane agent slot-info ", "", ""},
  };
  for (const auto& c : cases) {
    const ProcessResult run = RunProcess(
        {"zsh", "-f", "-c", kZshDriver, "driver", c.line, c.flags}, ShellOptions(home));
    EXPECT_EQ(run.exit_code, 0) << c.line << ": " << run.err;
    EXPECT_EQ(run.out, "compdef _orvane orvane\n" + c.out) << c.line;
  }
}

TEST(CompletionShellsTest, FishCompletesWithDescriptions) {
  ASSERT_TRUE(HaveShell("fish")) << "scripts/setup.sh --test installs fish";
  const test_support::TempDir home;
  const struct {
    std::string line;
    std::string flags;
    std::string out;
  } cases[] = {
      {"orvane ag", "",
       "agent\tAgent session utilities (relay registration, wakeup listener)\n"},
      {"orvane ag", "--no-descriptions", "agent\n"},
      {"orvane agent d", "",
       "deregister\tDeregister a wakeup URL from the relay (one-shot)\n"
       "done\tSignal the dispatcher that this slot has finished its assigned work\n"},
      {"orvane completion z", "", "zsh\tGenerate the autocompletion script for zsh\n"},
  };
  for (const auto& c : cases) {
    // fish puts the arguments after the script straight into `$argv`, so no filler for `$0` is
    // needed. `complete -C` asks fish itself for the candidates, and `and` holds that back if
    // loading the script failed.
    const ProcessResult run = RunProcess(
        {"fish", "--no-config", "-c",
         "orvane completion fish $argv[2] | source; and complete -C $argv[1]",
         c.line, c.flags},
        ShellOptions(home));
    EXPECT_EQ(run.exit_code, 0) << c.line << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.line;
  }
}

}  // namespace
