// The JSON form of relay events and of queue entries.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatcher/records.h"
#include "util/error.h"

namespace dispatcher {

// Compact JSON with "event" and "repo" always and every other member only
// when it is not empty or zero.
std::string encodeWakeupEvent(const wakeupEvent& event);
// {"evt":{...},"intent":"..."}
std::string encodeQueuedWork(const queuedWork& work);

// Reads an event; on failure `event` may hold part of the object.
util::Error readWakeupEvent(const nlohmann::json& value, wakeupEvent& event);
util::Error readQueuedWork(const nlohmann::json& value, queuedWork& work);

// Parses and reads one event from JSON text.
util::Result<wakeupEvent> decodeWakeupEvent(std::string_view text);

}  // namespace dispatcher
