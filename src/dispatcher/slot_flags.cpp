/*
 * Turns name=URL arguments into slot configurations, in the order given, or into one error.
 */
#include "dispatcher/slot_flags.h"

#include "util/format.h"

namespace dispatcher {

util::Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  slots.reserve(values.size());
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    // For example, "a=b=c" gives name "a" and URL "b=c", while "=b", "a=" and "a" fail.
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
      return util::Error(util::Format("invalid --slot %q: expected name=URL", value));
    }
    slots.push_back({.Name = value.substr(0, equals), .URL = value.substr(equals + 1)});
  }
  return slots;
}

}  // namespace dispatcher
