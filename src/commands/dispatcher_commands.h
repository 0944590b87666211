// The `dispatcher` command group: running the dispatcher and asking a
// running one to broadcast.
#pragma once

#include "cli/command.h"

namespace dispatcher {

// Creates the `dispatcher` group under `root` with `run` and `broadcast`.
void AddDispatcherCommands(cli::Command& root);

void AddRunCommand(cli::Command& group);
void AddBroadcastCommand(cli::Command& group);

}  // namespace dispatcher
