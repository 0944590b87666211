// `agent register` and `agent deregister`: one relay call each, for URLs
// that something other than `agent wakeup` listens on.
#include <cstdio>
#include <memory>

#include "commands/agent_commands.h"
#include "commands/relay_flags.h"
#include "forgejo/repo_name.h"
#include "relay/registration.h"
#include "relay/relay_flags.h"

namespace commands {
namespace {

// What differs between the two commands. The pointers are read again when the command runs, so
// they must point to text that lasts as long as the program, such as string literals.
struct OneShotRelayCommand {
  const char* use;
  const char* short_help;
  const char* method;
  // Messages add "ing" and "ed" to it, giving "registering" and "registered", so a new verb must
  // take both endings unchanged.
  const char* verb;  // "register" or "deregister"
};

void AddOneShotRelayCommand(cli::Command& group, const OneShotRelayCommand& spec) {
  cli::Command& command = group.AddCommand({.use = spec.use, .short_help = spec.short_help});
  auto flags = std::make_shared<relay::RelayFlags>();
  AddRelayFlags(command, *flags);
  // `spec` is captured by copy because the caller's object is a temporary that is gone by the time
  // the command runs.
  command.SetRun([flags, spec](cli::Command& self, const std::vector<std::string>&) {
    const std::string verb = spec.verb;
    // The checks run from here down before any relay call, so a bad command line changes nothing
    // at the relay.
    if (util::Error invalid = forgejo::CheckRepoName(flags->repo)) {
      return util::Wrap("--repo", invalid);
    }
    // An issue of 0 and an empty branch are the defaults and mean not given.
    if (flags->issue == 0 && flags->branch.empty()) {
      return util::Error("one of --issue or --branch is required");
    }
    // Nothing is listening on behalf of this command, so there is no address to fall back on.
    if (flags->url.empty()) return util::Error("--url is required for " + verb);
    const util::Error failed =
        relay::relayCall(spec.method, flags->RegisterURL(), flags->Registration(flags->url));
    if (failed) return util::Wrap(verb + "ing", failed);
    std::fprintf(self.Out(), "%sed: relay=%s repo=%s url=%s\n", verb.c_str(),
                 flags->relay.c_str(), flags->repo.c_str(), flags->url.c_str());
    return util::Error();
  });
}

}  // namespace

void AddRegisterCommand(cli::Command& group) {
  AddOneShotRelayCommand(group, {
      .use = "register",
      .short_help = "Register a wakeup URL with the relay (one-shot)",
      .method = "POST",
      .verb = "register",
  });
}

void AddDeregisterCommand(cli::Command& group) {
  AddOneShotRelayCommand(group, {
      .use = "deregister",
      .short_help = "Deregister a wakeup URL from the relay (one-shot)",
      .method = "DELETE",
      .verb = "deregister",
  });
}

}  // namespace commands
