// The slot's identity read from the working directory's path, which the
// user chooses.
#include <string>

#include "agent/slot_identity.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path = fuzz::Text(data, size);
  const util::Result<agent::SlotInfo> info = agent::slotInfoFromPath(path);
  if (!info.ok()) {
    FUZZ_CHECK(info.error().message() ==
               "not inside a orvane-slot-N worktree (current path: " + std::string(path) + ")");
    return 0;
  }
  // A slot name is one path component naming a positive slot number.
  FUZZ_CHECK(info.value().name.starts_with("orvane-slot-"));
  FUZZ_CHECK(info.value().name.find('/') == std::string::npos);
  FUZZ_CHECK(path.find(info.value().name) != std::string_view::npos);
  FUZZ_CHECK(info.value().port > agent::kSlotPortBase);
  return 0;
}
