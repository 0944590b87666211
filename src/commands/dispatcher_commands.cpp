/*
 * Creates the `dispatcher` group under the given root and hands it to one function for each of its
 * three commands.
 */
#include "commands/dispatcher_commands.h"

namespace commands {

void AddDispatcherCommands(cli::Command& root) {
  cli::Command& group = root.AddCommand({
      .use = "dispatcher",
      .short_help = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots",
  });
  AddDispatcherRunCommand(group);
  AddBroadcastCommand(group);
  AddStatusCommand(group);
}

}  // namespace commands
