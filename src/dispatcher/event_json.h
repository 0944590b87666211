// The JSON form of relay events and of queue entries.
#pragma once

#include <string>
#include <string_view>

#include "dispatcher/records.h"
#include "util/error.h"
#include "util/json_read.h"

namespace dispatcher {

// Compact JSON with "event" and "repo" always and every other member only
// when it is not empty or zero.
std::string encodeWakeupEvent(const wakeupEvent& event);
// {"evt":{...},"intent":"...","queued_at":"..."}: the time only when known,
// "reclaims" once it was taken back.
std::string encodeQueuedWork(const queuedWork& work);

util::Error ReadJson(const util::JsonValue& json, wakeupEvent& event);
util::Error ReadJson(const util::JsonValue& json, queuedWork& work);

// Parses and reads one event from JSON text.
util::Result<wakeupEvent> decodeWakeupEvent(std::string_view text);

}  // namespace dispatcher
