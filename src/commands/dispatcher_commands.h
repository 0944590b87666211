// The `dispatcher` command group: running the dispatcher, asking a running
// one to broadcast, and showing what it does.
#pragma once

#include "cli/command.h"

namespace commands {

// Creates the `dispatcher` group under `root` with `run`, `broadcast` and
// `status`.
void AddDispatcherCommands(cli::Command& root);

void AddDispatcherRunCommand(cli::Command& group);
void AddBroadcastCommand(cli::Command& group);
void AddStatusCommand(cli::Command& group);

}  // namespace commands
