// The dispatcher's state file: every slot's assignment and the queue, so
// that a restarted dispatcher picks up where it left off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/records.h"
#include "util/error.h"
#include "util/json_read.h"
#include "util/timestamp.h"

namespace dispatcher {

struct persistedSlot {
  std::string Status{};
  int64_t AssignedIssue = 0;
  std::string AssignedRepo{};
  util::Timestamp AssignedAt{};
};

struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;  // by slot name
  std::vector<queuedWork> Queue;                // oldest first
};

// The file's text: two-space indentation, slots sorted by name, an empty
// queue as null, no line feed after the closing brace.
std::string encodeState(const dispatcherState& state);
util::Error ReadJson(const util::JsonValue& json, persistedSlot& slot);
util::Error ReadJson(const util::JsonValue& json, dispatcherState& state);
util::Result<dispatcherState> decodeState(std::string_view text);

}  // namespace dispatcher
