#include "agent/agent_commands.h"

namespace agent {

void AddAgentCommands(cli::Command& root) {
  cli::Command& agent = root.AddCommand({
      .use = "agent",
      .short_help =
          "Agent session utilities (relay registration, wakeup listener)",
  });
  AddWakeupCommand(agent);
  AddRegisterCommand(agent);
  AddDeregisterCommand(agent);
  AddSlotInfoCommand(agent);
  AddDoneCommand(agent);
}

}  // namespace agent
