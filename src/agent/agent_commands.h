// The `agent` command group: the tools an agent runs inside its slot.
#pragma once

#include "cli/command.h"

namespace agent {

// Creates the `agent` group under `root` with its commands.
void AddAgentCommands(cli::Command& root);

// Each adds one command to the `agent` group.
void AddSlotInfoCommand(cli::Command& agent);

}  // namespace agent
