// Which notifications a wakeup listener writes out, chosen by the member
// "event" of their bodies.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace agent {

// The event names of a comma-separated list, each trimmed of white space;
// empty pieces are dropped.
std::set<std::string> parseEventFilter(std::string_view events);

// The filter's names, sorted and joined with ",".
std::string joinEventFilter(const std::set<std::string>& filter);

// The text of the body's member "event" (name matched without regard to
// case), or "" when the body is not a JSON object or the member is missing
// or not a string.
std::string notificationEventName(std::string_view body);

}  // namespace agent
