/*
 * Works out what could come next on a partly typed command line and prints it for the shell
 * scripts. Complete walks the finished words down the command tree, then picks one source of
 * candidates for the word under the cursor: a flag's value, flag names, help topics or
 * subcommands. FormatCompletions turns the result into text, and the hidden command's run function
 * joins the two. The walk imitates how FlagSet gives values to flags, so changes there matter here
 * too.
 */
#include "cli/completion.h"

#include <cstdio>

#include "cli/completion_scripts.h"

namespace cli {
namespace {

constexpr char kRequestCommand[] = "__complete";

// In the output a newline ends a candidate and a tab starts its description, so help text may hold
// neither: "Show\tall\nMore" becomes "Show all".
std::string OneLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

void AddCommandCandidates(const Command& parent, const std::string& prefix,
                          Completions& out) {
  for (const Command* child : parent.Children()) {
    if (!child->IsAvailable() && !child->is_help_command()) continue;
    if (!child->Name().starts_with(prefix)) continue;
    out.candidates.push_back({child->Name(), OneLine(child->short_help())});
  }
}

void AddFlagCandidates(const Command& command, const std::string& prefix,
                       const std::vector<std::string>& given,
                       Completions& out) {
  for (const Flag* flag : command.flags().Sorted()) {
    const bool repeatable = flag->type() == FlagType::kStringArray;
    bool already_given = false;
    // `given` holds long names, so a flag typed by its shorthand is not offered again by its long
    // name either.
    for (const std::string& name : given) already_given |= name == flag->name();
    if (already_given && !repeatable) continue;

    const std::string long_name = "--" + flag->name();
    if (long_name.starts_with(prefix)) {
      out.candidates.push_back({long_name, OneLine(flag->help())});
    }
    // Shorthands are offered only for a bare "-": it matches both "--quiet" and "-q", while "--"
    // matches the long name alone.
    if (flag->shorthand() != '\0' && prefix == "-") {
      out.candidates.push_back(
          {std::string("-") + flag->shorthand(), OneLine(flag->help())});
    }
  }
}

// Whether file names make sense as the flag's value.
bool TakesText(const Flag* flag) {
  return flag != nullptr && (flag->type() == FlagType::kString ||
                             flag->type() == FlagType::kStringArray);
}

// Looks up a lone shorthand such as "-q"; a run such as "-qv" yields null and the caller passes
// over it. `word` must come without its "=value".
const Flag* FlagNamedBy(const Command& command, const std::string& word) {
  if (word.starts_with("--")) return command.flags().Lookup(word.substr(2));
  if (word.size() == 2) return command.flags().LookupShorthand(word[1]);
  return nullptr;
}

}  // namespace

Completions Complete(Command& root, const std::vector<std::string>& words) {
  Completions out;
  if (words.empty()) return out;
  const std::string& current = words.back();

  // Walk the words before the cursor like the command line would be read:
  // subcommand names descend until the first other word, flags of the
  // command reached so far are noted, with the value that follows them.
  Command* command = &root;
  std::vector<std::string> given_flags;
  std::vector<std::string> positional;
  const Flag* awaiting_value = nullptr;
  bool flags_ended = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    // A value is skipped whatever it looks like, even "--", because the parser also takes the next
    // argument unseen.
    if (awaiting_value != nullptr) {
      awaiting_value = nullptr;
      continue;
    }
    if (!flags_ended && word == "--") {
      flags_ended = true;
      continue;
    }
    if (!flags_ended && word.size() > 1 && word[0] == '-') {
      const std::string name = word.substr(0, word.find('='));
      const Flag* flag = FlagNamedBy(*command, name);
      if (flag == nullptr) continue;
      given_flags.push_back(flag->name());
      // "--out=x" has a name of 5 characters in a word of 7, so its value is already there; for
      // "--out" both are 5 and the next word is the value.
      if (flag->NeedsValue() && name.size() == word.size()) awaiting_value = flag;
      continue;
    }
    // After the first positional word nothing descends any more, so an argument that equals a
    // subcommand's name stays an argument.
    Command* child = positional.empty() ? command->FindChild(word) : nullptr;
    if (child != nullptr) {
      command = child;
      given_flags.clear();
    } else {
      positional.push_back(word);
    }
  }

  // The word under the cursor is this flag's value, even if it starts with "-".
  if (awaiting_value != nullptr) {
    out.files = TakesText(awaiting_value);
    return out;
  }
  if (!flags_ended && current.starts_with("-")) {
    const std::size_t equals = current.find('=');
    if (equals != std::string::npos) {
      out.files = TakesText(FlagNamedBy(*command, current.substr(0, equals)));
      return out;
    }
    AddFlagCandidates(*command, current, given_flags, out);
    return out;
  }
  if (command->is_help_command()) {
    // `help` takes a command path: follow the words given so far.
    Command* topic = &root;
    for (const std::string& word : positional) {
      topic = topic->FindChild(word);
      if (topic == nullptr) return out;
    }
    AddCommandCandidates(*topic, current, out);
    return out;
  }
  if (positional.empty()) AddCommandCandidates(*command, current, out);
  return out;
}

std::string FormatCompletions(const Completions& completions) {
  std::string text;
  for (const CompletionCandidate& candidate : completions.candidates) {
    text += candidate.value;
    if (!candidate.description.empty()) text += "\t" + candidate.description;
    text += '\n';
  }
  // Written even without candidates; the leading colon is how the scripts tell this line from a
  // candidate.
  text += completions.files ? ":0\n" : ":1\n";
  return text;
}

void AddCompletionCommands(Command& root) {
  const std::string program = root.Name();
  Command& completion = root.AddCommand({
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = "Generate the autocompletion script for " + program +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the "
                   "generated script.\n",
  });

  for (const Shell shell : {Shell::kBash, Shell::kZsh, Shell::kFish,
                            Shell::kPowerShell}) {
    Command& command = completion.AddCommand({
        .use = std::string(ShellName(shell)),
        .short_help = "Generate the autocompletion script for " +
                      std::string(ShellName(shell)),
        .long_help = ScriptHelp(shell, program),
    });
    // The flag keeps a bare pointer to this bool; the shared pointer copied into the run function
    // keeps it alive after the loop iteration ends.
    auto no_descriptions = std::make_shared<bool>(false);
    command.flags().Bool("no-descriptions", no_descriptions.get(), false,
                         "disable completion descriptions");
    command.SetRun([shell, program, no_descriptions](
                       Command& self, const std::vector<std::string>&) {
      const std::string script = CompletionScript(shell, program, !*no_descriptions);
      std::fwrite(script.data(), 1, script.size(), self.Out());
      return util::Error();
    });
  }

  Command& request = root.AddCommand({
      .use = std::string(kRequestCommand) + " [command-line]",
      .short_help = "Request shell completion candidates for a command line",
  });
  request.SetHidden(true);
  // Without this, RunCommand would parse the typed words as flags of `__complete` itself and fail
  // on those it does not know.
  request.SetRawArgs(true);
  request.SetRun([](Command& self, const std::vector<std::string>& args) {
    const std::string text = FormatCompletions(Complete(self.Root(), args));
    std::fwrite(text.data(), 1, text.size(), self.Out());
    return util::Error();
  });
}

}  // namespace cli
