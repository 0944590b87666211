// The root's `help` command: `orvane help agent slot-info` shows the same
// text as `orvane agent slot-info --help`.
#pragma once

#include "cli/command.h"

namespace cli {

// Adds `help [command]` to `root`.
void AddHelpCommand(Command& root);

}  // namespace cli
