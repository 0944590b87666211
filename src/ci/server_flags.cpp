// The one place that knows the deployment's Forgejo host, a build setting.
#include "ci/ci_commands.h"

namespace ci {

void AddServerFlags(cli::Command& command, std::string* host, std::string* repo) {
  command.flags().String("host", host, ORVANE_DEFAULT_FORGEJO_HOST, "Forgejo hostname");
  command.flags().String("repo", repo, "ambrel/orvane", "repo in owner/name form");
}

}  // namespace ci
