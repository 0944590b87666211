/*
 * Registers a "dispatcher" command group on the caller's root command and fills it with the run,
 * broadcast and status subcommands.
 */
#include "dispatcher/dispatcher_commands.h"

namespace dispatcher {

void AddDispatcherCommands(cli::Command& root) {
  cli::Command& group = root.AddCommand({
      .use = "dispatcher",
      .short_help = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots",
  });
  AddRunCommand(group);
  AddBroadcastCommand(group);
  AddStatusCommand(group);
}

}  // namespace dispatcher
