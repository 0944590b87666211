// `agent slot-info`: prints the current worktree's slot name and port in a
// form a shell can eval.
#include <cinttypes>
#include <cstdio>

#include "agent/slot_identity.h"
#include "commands/agent_commands.h"
#include "util/go_quote.h"
#include "util/shell_word.h"

namespace commands {
namespace {

// Its own delimiter: the text holds `)"`.
constexpr char kSlotInfoHelp[] =
    R"help(Derives the slot name and wakeup listener port from the current working
directory path. Slot directories follow the naming convention orvane-slot-N,
where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.

Prints two lines:
  slot=slot-N
  port=NNNNN

Use this at the start of a session to discover your slot's identity without
consulting the documentation:

  eval "$(orvane agent slot-info)"   # sets $slot and $port in your shell
  curl -s http://127.0.0.1:$port/pending | jq .
  orvane agent wakeup --all &)help";

}  // namespace

void AddSlotInfoCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "slot-info",
      .short_help =
          "Print the slot name and wakeup listener port for the current worktree",
      .long_help = kSlotInfoHelp,
  });
  command.SetRun([](cli::Command& self, const std::vector<std::string>&) {
    const util::Result<agent::SlotInfo> slot = agent::currentSlotInfo();
    if (!slot.ok()) return slot.error();
    // The output is meant for eval, quoted or not. Unquoted, a shell splits
    // and globs it before eval sees it, and no quoting survives that: a `*`
    // in the name would be matched against the files of the directory, and
    // a crafted file name would be run. So a name is printed only when it
    // holds nothing a shell expands.
    if (!util::IsPlainShellWord(slot.value().name)) {
      return util::Error("slot directory " + util::Quote(slot.value().directory) +
                         ": a slot name may hold only letters, digits and -_.+ "
                         "(a shell would expand the others); rename the directory");
    }
    std::fprintf(self.Out(), "slot=%s\nport=%" PRId64 "\n", slot.value().name.c_str(),
                 slot.value().port);
    return util::Error();
  });
}

}  // namespace commands
