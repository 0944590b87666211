// Help and usage text generated from the command tree.
#pragma once

#include <string>

#include "cli/command.h"

namespace cli {

// The full help: the long (or else the one-line) description, then the usage.
std::string HelpText(const Command& command);

// The usage: the usage lines, the available commands sorted by name, the
// flags sorted by name, and a hint at per-command help for groups.
std::string UsageText(const Command& command);

// One line per flag: names, value type, help text and non-zero default,
// with the help texts aligned in one column.
std::string FlagUsages(const FlagSet& flags);

}  // namespace cli
