// The dispatcher's `--slot name=URL` values.
#pragma once

#include <string>
#include <vector>

#include "dispatcher/records.h"
#include "util/error.h"

namespace dispatcher {

// Splits each value at its first "="; the URL may hold more of them. Fails
// on the first value without "=" or with an empty name or URL.
util::Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

}  // namespace dispatcher
