/*
 * Creates the `agent` group under the given root, then passes it to one function per command for
 * each to fill in.
 */
#include "commands/agent_commands.h"

namespace commands {

void AddAgentCommands(cli::Command& root) {
  cli::Command& group = root.AddCommand({
      .use = "agent",
      .short_help =
          "Agent session utilities (relay registration, wakeup listener)",
  });
  AddWakeupCommand(group);
  AddRegisterCommand(group);
  AddDeregisterCommand(group);
  AddSlotInfoCommand(group);
  AddDoneCommand(group);
}

}  // namespace commands
