// The dispatcher's state file: every slot's assignment and the queue, so
// that a restarted dispatcher picks up where it left off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/catch_up_record.h"
#include "dispatcher/recent_comments.h"
#include "dispatcher/records.h"
#include "util/error.h"
#include "util/json_read.h"
#include "util/json_writer.h"
#include "util/timestamp.h"

namespace dispatcher {

struct persistedSlot {
  std::string Status{};
  int64_t AssignedIssue = 0;
  std::string AssignedRepo{};
  util::Timestamp AssignedAt{};
  // Written for a busy slot while leases are on, and read when present:
  // the request it works on, when it last answered as itself, and whether
  // its long run was pointed out.
  queuedWork Work{};
  util::Timestamp SeenAt{};
  bool Warned = false;
};

struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;  // by slot name
  std::vector<queuedWork> Queue;                // oldest first
  // Follow-ups that their busy slot has not accepted yet, by slot name,
  // oldest first; written only when there are some.
  std::map<std::string, std::vector<queuedWork>> FollowUps;
  // The comments this dispatcher posted lately, so that a restarted one
  // still knows its own words when a delivery brings them back. Written
  // only when there are some; a file without it restores none.
  std::vector<savedText> OwnComments;           // oldest first
  // The catch-up's watermark and record, under --catch-up; written only
  // then. A file without it, or a run without --catch-up, starts the
  // catch-up afresh.
  catchUpState CatchUp;
};

// The part of a slot's state that is saved; its lease too when `lease`.
persistedSlot persistSlot(const slotRecord& slot, bool lease = false);

// Appends a slot's status, its assignment when it has one, and the time of
// its last assignment: the members a slot shows in the file and in listings.
void writeSlotStatus(util::JsonObjectWriter& out, const persistedSlot& slot);

// The file's text: two-space indentation, slots sorted by name, an empty
// queue as null, no line feed after the closing brace.
std::string encodeState(const dispatcherState& state);
util::Error ReadJson(const util::JsonValue& json, persistedSlot& slot);
util::Error ReadJson(const util::JsonValue& json, savedText& text);
util::Error ReadJson(const util::JsonValue& json, dispatcherState& state);
util::Result<dispatcherState> decodeState(std::string_view text);

}  // namespace dispatcher
