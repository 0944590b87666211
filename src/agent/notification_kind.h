// The kinds of notification a wakeup listener counts apart, by the body's
// "event" member: a fixed set, so that no sender can add a series.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "util/metric_counters.h"

namespace agent {

inline constexpr const char* kNotificationEvents[] = {
    "dispatch",      "stop",       "broadcast",           "ci_failure",
    "issue_comment", "action_run", "pull_request_closed", "other"};
inline constexpr std::size_t kNotificationKinds = std::size(kNotificationEvents);

// The index in kNotificationEvents of the body's first top-level "event"
// member (its name matched without regard to case) that is a string, a
// null one passed over; that of "other" for any other event or value, no
// such member, or a body that is no JSON object. One pass over the body, up
// to that member, without checking the rest, and no allocation: it runs for
// every notification, on the request's thread.
std::size_t NotificationKind(std::string_view body);

// Notifications received, by kind.
using NotificationCounts = util::ShardedCounters<kNotificationKinds>;

}  // namespace agent
