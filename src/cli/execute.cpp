#include "cli/execute.h"

#include <exception>

#include "cli/help.h"
#include "cli/suggest.h"

namespace cli {
namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Whether `arg` is a flag that takes its value from the next argument, as
// far as `command`'s flags tell: known bools do not; unknown flags are
// assumed to.
bool TakesNextArgument(const std::string& arg, const Command& command) {
  if (arg.size() < 2 || arg[0] != '-' || arg.find('=') != std::string::npos) {
    return false;
  }
  if (arg[1] == '-') {
    const Flag* flag = command.flags().Lookup(std::string_view(arg).substr(2));
    return flag == nullptr || flag->NeedsValue();
  }
  if (arg.size() != 2) return false;
  const Flag* flag = command.flags().LookupShorthand(arg[1]);
  return flag == nullptr || flag->NeedsValue();
}

// The words of `args` that are neither flags nor flag values.
std::vector<std::string> NonFlagWords(const std::vector<std::string>& args,
                                      const Command& command) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (TakesNextArgument(arg, command)) {
      // A trailing flag swallows the one word after it, whatever it is.
      if (args.size() - i <= 2) break;
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] != '-') words.push_back(arg);
  }
  return words;
}

// `args` without the first occurrence of `name` as a word of its own.
std::vector<std::string> WithoutWord(std::vector<std::string> args,
                                     const std::string& name,
                                     const Command& command) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (TakesNextArgument(arg, command)) {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] != '-' && arg == name) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return args;
}

// Parses flags, answers help, checks and runs. Returns the failure to report.
util::Error RunCommand(Command& command, const std::vector<std::string>& args) {
  std::vector<std::string> positional = args;
  if (!command.raw_args()) {
    util::Result<std::vector<std::string>> parsed = command.flags().Parse(args);
    if (!parsed.ok()) return parsed.error();
    positional = std::move(parsed).value();
    if (command.help_requested()) {
      Write(command.Out(), HelpText(command));
      return util::Error();
    }
  }
  if (!command.Runnable()) {
    Write(command.Out(), HelpText(command));
    return util::Error();
  }
  if (command.arg_check()) {
    if (util::Error error = command.arg_check()(positional)) return error;
  }
  try {
    return command.run()(command, positional);
  } catch (const std::exception& e) {
    return util::Error(std::string("internal error: ") + e.what());
  }
}

}  // namespace

FoundCommand FindCommand(Command& root, const std::vector<std::string>& args) {
  FoundCommand found{&root, args};
  while (true) {
    const std::vector<std::string> words = NonFlagWords(found.args, *found.command);
    if (words.empty()) break;
    Command* child = found.command->FindChild(words.front());
    if (child == nullptr) break;
    found.args = WithoutWord(std::move(found.args), words.front(), *found.command);
    found.command = child;
  }
  return found;
}

util::Error Execute(Command& root, const std::vector<std::string>& args) {
  FoundCommand found = FindCommand(root, args);
  Command& command = *found.command;

  // Only the root reports words that name none of its commands; a group
  // further down shows its help instead.
  if (&command == &root && !command.arg_check() &&
      !command.Children().empty()) {
    const std::vector<std::string> words = NonFlagWords(found.args, command);
    if (!words.empty()) {
      util::Error error(UnknownCommandMessage(command, words.front()));
      Write(command.Err(), "Error: " + error.message() + "\n");
      Write(command.Err(),
            "Run '" + command.CommandPath() + " --help' for usage.\n");
      return error;
    }
  }

  util::Error error = RunCommand(command, found.args);
  if (error) {
    Write(command.Err(), "Error: " + error.message() + "\n");
    Write(command.Err(), UsageText(command) + "\n");
  }
  return error;
}

}  // namespace cli
