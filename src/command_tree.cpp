#include "command_tree.h"

#include "cli/completion.h"
#include "cli/help_command.h"
#include "commands/agent_commands.h"
#include "commands/ci_commands.h"
#include "commands/dispatcher_commands.h"

std::unique_ptr<cli::Command> BuildCommandTree() {
  auto root = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "orvane",
      .short_help = "Harlune orvane monorepo toolkit",
  });

  // Each group attaches itself; the order matters where a later group looks
  // for an earlier one.
  commands::AddAgentCommands(*root);
  commands::AddCiCommands(*root);
  commands::AddWorkflowCommands(*root);
  commands::AddDispatcherCommands(*root);

  cli::AddHelpCommand(*root);
  cli::AddCompletionCommands(*root);
  return root;
}
