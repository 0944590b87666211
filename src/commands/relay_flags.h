// The relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`.
#pragma once

#include "cli/command.h"
#include "relay/relay_flags.h"

namespace commands {

// Declares the six relay flags on `command`, bound to `flags`.
void AddRelayFlags(cli::Command& command, relay::RelayFlags& flags);

}  // namespace commands
