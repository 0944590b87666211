#include "commands/ci_commands.h"

#include "forgejo/default_host.h"

namespace commands {

void AddServerFlags(cli::Command& command, std::string* host, std::string* repo) {
  command.flags().String("host", host, forgejo::defaultHost(), "Forgejo hostname");
  command.flags().String("repo", repo, "ambrel/orvane", "repo in owner/name form");
}

}  // namespace commands
