// The whole command tree of the program, assembled in one place.
#pragma once

#include <memory>

#include "cli/command.h"

// Returns the root command with every group attached, in order, and the
// built-in `help`, `completion` and completion-request commands.
std::unique_ptr<cli::Command> BuildCommandTree();
