// The `agent` command group: everything an agent session runs in its slot.
#pragma once

#include "cli/command.h"

namespace agent {

// Creates the `agent` group under `root` with all of its commands.
void AddAgentCommands(cli::Command& root);

void AddWakeupCommand(cli::Command& agent);
void AddRegisterCommand(cli::Command& agent);
void AddDeregisterCommand(cli::Command& agent);
void AddSlotInfoCommand(cli::Command& agent);
void AddDoneCommand(cli::Command& agent);

}  // namespace agent
