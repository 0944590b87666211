/*
 * Gives a command the --host and --repo flags, then turns their parsed values into an API token,
 * refusing a malformed repository name before a token is looked up.
 */
#include "commands/ci_commands.h"

#include "forgejo/default_host.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"

namespace commands {

void AddServerFlags(cli::Command& command, std::string* host, std::string* repo) {
  command.flags().String("host", host, forgejo::defaultHost(), "Forgejo hostname");
  command.flags().String("repo", repo, "ambrel/orvane", "repo in owner/name form");
}

util::Result<std::string> ServerToken(const std::string& host, const std::string& repo) {
  if (util::Error invalid = forgejo::CheckRepoName(repo)) return util::Wrap("--repo", invalid);
  return forgejo::resolveToken(host);
}

}  // namespace commands
