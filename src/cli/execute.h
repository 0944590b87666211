// Running the command tree on a command line: finding the command, parsing
// its flags, checking its arguments, calling it, and reporting failures.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "util/error.h"

namespace cli {

struct FoundCommand {
  Command* command;
  std::vector<std::string> args;  // the arguments left for that command
};

// Follows the words of `args` that name subcommands, from `root` down, and
// returns the deepest command named with the arguments that remain. Flags
// before, between and after the names stay in the remaining arguments; a flag
// that may take a value hides the word after it.
FoundCommand FindCommand(Command& root, const std::vector<std::string>& args);

// Runs the tree on `args` (the process arguments without the program name).
// Help goes to the tree's output stream. A failure is reported on the error
// stream as "Error: <message>" followed by the failing command's usage (for
// an unknown command, a pointer to --help instead), and returned so that
// the caller can end the process with it.
util::Error Execute(Command& root, const std::vector<std::string>& args);

}  // namespace cli
