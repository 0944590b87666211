// `agent done`: the agent's way of handing its slot back to the dispatcher.
#include <cstdio>
#include <memory>

#include "agent/agent_commands.h"
#include "agent/slot_identity.h"
#include "agent/slot_release.h"

namespace agent {
namespace {

constexpr char kDoneHelp[] =
    R"(Marks this slot as free in the dispatcher, making it available for the next
assignment. Auto-detects the slot name from the current worktree path.

Call this when the agent has finished its assigned work:

  orvane agent done
  orvane agent done --dispatcher-url http://127.0.0.1:18081)";

// Targets that the command's flags write into; an empty slot means it has to be detected.
struct DoneFlags {
  std::string slot;
  std::string dispatcher_url;
};

}  // namespace

// Registers `done` together with its flags and the action that finds the slot name, notifies the
// dispatcher and reports the result.
void AddDoneCommand(cli::Command& agent) {
  cli::Command& command = agent.AddCommand({
      .use = "done",
      .short_help = "Signal the dispatcher that this slot has finished its assigned work",
      .long_help = kDoneHelp,
  });
  // The flag set keeps plain pointers into this struct, and the action runs after this function
  // has returned. The copy of the shared pointer in the lambda keeps the struct alive until then.
  auto flags = std::make_shared<DoneFlags>();
  command.flags().String("slot", &flags->slot, "",
                         "slot name (default: auto-detected from worktree path)");
  command.flags().String("dispatcher-url", &flags->dispatcher_url,
                         "http://127.0.0.1:18081", "dispatcher base URL");
  command.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    std::string slot = flags->slot;
    // A name given with --slot skips detection, so the command then also works outside a slot's
    // worktree.
    if (slot.empty()) {
      const util::Result<SlotInfo> info = currentSlotInfo();
      if (!info.ok()) {
        return util::Wrap("--slot not set and could not auto-detect from path",
                          info.error());
      }
      slot = info.value().name;
    }
    const util::Error failed = notifyDispatcherDone(flags->dispatcher_url, slot);
    if (failed) return util::Wrap("notifying dispatcher", failed);
    // Reached only when the dispatcher call gave no error, so the line can be taken as
    // confirmation.
    std::fprintf(self.Out(), "slot %s marked free\n", slot.c_str());
    return util::Error();
  });
}

}  // namespace agent
