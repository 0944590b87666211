// What `dispatcher status` shows of a running dispatcher: its slots and its
// queue, as two tables or as one JSON document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "util/timestamp.h"

namespace dispatcher {

// One slot as /slots lists it.
struct statusSlot {
  std::string name;
  std::string url;
  std::string status;  // "free" or "busy"
  int64_t issue = 0;
  std::string repo;
  util::Timestamp assignedAt{};
  std::optional<bool> up;  // the last identity check; none before the first
};

// One queued request as /queue lists it, oldest first.
struct statusRequest {
  std::string repo;
  int64_t issue = 0;
  std::string user;
  std::string intent;
  util::Timestamp queuedAt{};  // zero: unknown
};

struct dispatcherStatus {
  std::vector<statusSlot> slots;
  std::vector<statusRequest> queue;
};

// `seconds` in its two largest units, whole: "45s", "12m5s", "3h4m",
// "2d5h"; a unit that is 0 is left out after the first ("12m", "3h").
std::string HumanDuration(int64_t seconds);

// Writes the slot table (NAME, STATUS, ISSUE, REPO, SINCE, UP), a blank
// line and the queue table (POSITION, ISSUE, USER, WAITING, INTENT) as of
// `now`. Columns are as wide as their widest cell; the intent is cut so
// that its line fits `width` characters (0: never cut). Text from events is
// shown with its control characters escaped.
void printStatus(std::FILE* out, const dispatcherStatus& status, const util::Timestamp& now,
                 std::size_t width);

// The same as one JSON document and a line feed: {"slots":[...],"queue":[...]};
// what is not known (the work of a free slot, a time never recorded, a
// slot never checked) is null.
std::string statusJson(const dispatcherStatus& status, const util::Timestamp& now);

}  // namespace dispatcher
