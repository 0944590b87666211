// The `dispatcher` command group: running the dispatcher and asking a
// running one to broadcast.
#pragma once

#include "cli/command.h"

namespace commands {

// Creates the `dispatcher` group under `root` with `run` and `broadcast`.
void AddDispatcherCommands(cli::Command& root);

void AddDispatcherRunCommand(cli::Command& group);
void AddBroadcastCommand(cli::Command& group);

}  // namespace commands
