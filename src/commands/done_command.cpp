// `agent done`: the agent's way of handing its slot back to the dispatcher.
#include <cstdio>
#include <memory>

#include "agent/slot_identity.h"
#include "agent/slot_release.h"
#include "commands/agent_commands.h"

namespace commands {
namespace {

constexpr char kDoneHelp[] =
    R"(Marks this slot as free in the dispatcher, making it available for the next
assignment. Auto-detects the slot name from the current worktree path.

Call this when the agent has finished its assigned work, naming the issue
it worked on, so that a release arriving late never frees work the slot
was given since:

  orvane agent done --issue 144
  orvane agent done --issue 144 --repo ambrel/orvane
  orvane agent done --dispatcher-url http://127.0.0.1:18081 --issue 144

Without --issue the slot is freed whatever it works on.)";

// Filled by flag parsing and read by the run function, which shares ownership of it.
struct DoneFlags {
  std::string slot;
  std::string dispatcher_url;
  int64_t issue = 0;
  std::string repo;
};

}  // namespace

void AddDoneCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "done",
      .short_help = "Signal the dispatcher that this slot has finished its assigned work",
      .long_help = kDoneHelp,
  });
  auto flags = std::make_shared<DoneFlags>();
  command.flags().String("slot", &flags->slot, "",
                         "slot name (default: auto-detected from worktree path)");
  command.flags().String("dispatcher-url", &flags->dispatcher_url,
                         "http://127.0.0.1:18081", "dispatcher base URL");
  command.flags().Int("issue", &flags->issue, 0,
                      "the issue this slot worked on; frees the slot only while it still works on it");
  command.flags().String("repo", &flags->repo, "",
                         "repository of --issue in owner/name form (default: the dispatcher's)");
  command.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    // Asks whether the flag was given, not whether it is non-zero, so `--issue 0` also counts as
    // naming an issue.
    const bool names_issue = self.flags().Changed("issue");
    // A repository only qualifies an issue. Refusing it alone keeps `--repo` without `--issue`
    // from freeing the slot whatever it works on.
    if (!flags->repo.empty() && !names_issue) return util::Error("--repo needs --issue");
    std::string slot = flags->slot;
    // Detection runs only when no name was given, so with --slot the command does not depend on
    // the current directory being a slot's worktree. `--slot ""` is treated like no flag.
    if (slot.empty()) {
      const util::Result<agent::SlotInfo> info = agent::currentSlotInfo();
      if (!info.ok()) {
        return util::Wrap("--slot not set and could not auto-detect from path",
                          info.error());
      }
      slot = info.value().name;
    }
    // Left empty, it asks for the slot to be freed unconditionally. `--issue 144` alone yields
    // issue 144 with an empty repo, which stands for the dispatcher's own repository.
    std::optional<agent::ReleasedWork> work;
    if (names_issue) work = agent::ReleasedWork{.issue = flags->issue, .repo = flags->repo};
    const util::Error failed =
        agent::notifyDispatcherDone(flags->dispatcher_url, slot, net::DefaultHttpClient(), work);
    if (failed) return util::Wrap("notifying dispatcher", failed);
    // Printed only once the notification has succeeded, so a script can take this line as
    // confirmation.
    std::fprintf(self.Out(), "slot %s marked free\n", slot.c_str());
    return util::Error();
  });
}

}  // namespace commands
