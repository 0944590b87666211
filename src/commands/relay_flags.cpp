/*
 * Binds the relay flags to fields of a struct the caller owns, which must outlive parsing and
 * running. Values are only stored here; the commands check them when they run, as `register` does
 * for an empty --url.
 */
#include "commands/relay_flags.h"

namespace commands {

void AddRelayFlags(cli::Command& command, relay::RelayFlags& flags) {
  cli::FlagSet& set = command.flags();
  set.String("relay", &flags.relay, relay::kDefaultRelayURL, "Relay base URL");
  set.String("repo", &flags.repo, "ambrel/orvane", "repo in owner/name form");
  set.Int("issue", &flags.issue, 0,
          "issue or PR number to watch (mutually exclusive with --branch/--all)");
  set.String("branch", &flags.branch, "",
             "branch to watch for CI events (mutually exclusive with --issue/--all)");
  set.Bool("all", &flags.all, false,
           "wildcard: receive all repo events regardless of branch or issue");
  set.String("url", &flags.url, "",
             "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace commands
