// What the dispatcher's model tests check after every step, with the
// dispatcher at rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/records.h"

namespace dispatcher_test {

// An issue of a repository.
struct Work {
  std::string repo;
  int64_t issue;
  auto operator<=>(const Work&) const = default;
};

// Each slot holds what its agent was told (`told[i]`; nothing when free)
// and no more, no slot is left reserved, no issue is on two slots, and
// nothing queued is also on a slot.
inline void ExpectSlotsHoldWhatTheirAgentsWereTold(
    const std::vector<dispatcher::slotState>& slots, const std::vector<std::optional<Work>>& told,
    const std::vector<dispatcher::queuedWork>& queue, const std::string& step) {
  std::map<Work, int> holders;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const dispatcher::slotState& slot = slots[i];
    const std::optional<Work> held =
        slot.Status == "busy" ? std::optional<Work>(Work{slot.AssignedRepo, slot.AssignedIssue})
                              : std::nullopt;
    EXPECT_EQ(held, told[i]) << step << ": slot-" << i + 1;
    if (held) ++holders[*held];
    EXPECT_FALSE(slot.reserved) << step;
  }
  for (const auto& [work, count] : holders) EXPECT_EQ(count, 1) << step << ": issue " << work.issue;
  for (const dispatcher::queuedWork& work : queue) {
    EXPECT_EQ(holders.count(Work{work.Evt.Repo, work.Evt.Issue}), 0u)
        << step << ": issue " << work.Evt.Issue << " both queued and on a slot";
  }
}

}  // namespace dispatcher_test
