// A slot's identity, its name and its wakeup listener's port, derived from
// the path of the worktree an agent works in (`orvane-slot-N`, port
// 19998 + N), so the agent commands need no configuration inside a slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace agent {

inline constexpr int64_t kSlotPortBase = 19998;

struct SlotInfo {
  std::string name;  // the whole directory name, such as "orvane-slot-3"
  int64_t port;
  std::string directory;  // the path up to and including that directory
};

// Returns the identity named by the deepest component of `path` that names a
// slot, or an error naming `path` when none does. Touches no file.
util::Result<SlotInfo> slotInfoFromPath(std::string_view path);

// Returns slotInfoFromPath of the working directory, as the user named it
// (a worktree entered through a symbolic link keeps the link's name).
util::Result<SlotInfo> currentSlotInfo();

}  // namespace agent
