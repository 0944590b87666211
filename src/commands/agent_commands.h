// The `agent` command group: everything an agent session runs in its slot.
#pragma once

#include "cli/command.h"

namespace commands {

// Creates the `agent` group under `root` with all of its commands.
void AddAgentCommands(cli::Command& root);

void AddWakeupCommand(cli::Command& group);
void AddRegisterCommand(cli::Command& group);
void AddDeregisterCommand(cli::Command& group);
void AddSlotInfoCommand(cli::Command& group);
void AddDoneCommand(cli::Command& group);

}  // namespace commands
