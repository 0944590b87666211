#include "command_tree.h"

#include "agent/agent_commands.h"
#include "ci/ci_commands.h"
#include "cli/completion.h"
#include "cli/help_command.h"
#include "dispatcher/dispatcher_commands.h"

std::unique_ptr<cli::Command> BuildCommandTree() {
  auto root = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "orvane",
      .short_help = "Harlune orvane monorepo toolkit",
  });

  // Each group attaches itself; the order matters where a later group looks
  // for an earlier one.
  agent::AddAgentCommands(*root);
  ci::AddCiCommands(*root);
  ci::AddWorkflowCommands(*root);
  dispatcher::AddDispatcherCommands(*root);

  cli::AddHelpCommand(*root);
  cli::AddCompletionCommands(*root);
  return root;
}
