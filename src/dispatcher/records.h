// The dispatcher's records: a slot's configuration and state, a relay event,
// and a request waiting in the queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/timestamp.h"

namespace dispatcher {

inline constexpr char kStatusFree[] = "free";
inline constexpr char kStatusBusy[] = "busy";

// One slot as configured with `--slot name=URL`.
struct SlotConfig {
  std::string Name{};
  std::string URL{};  // base URL of its wakeup listener; paths are appended
};

// An event as the relay delivers it.
struct wakeupEvent {
  std::string Event{};
  std::string Repo{};
  int64_t Issue = 0;
  std::string Title{};
  std::string User{};
  std::string Comment{};
  std::string Branch{};
  std::string Status{};
  // Forgejo's id of the comment, when the relay sends one: it tells a
  // redelivery from a new comment with the same text.
  int64_t CommentID = 0;

  bool operator==(const wakeupEvent&) const = default;
};

// A request waiting for a free slot.
struct queuedWork {
  wakeupEvent Evt{};
  std::string Intent{};
  // The intent was cut to its bound; its acknowledgement says so. Not
  // saved: after a restart the cut intent is simply the request.
  bool IntentCut = false;
  // When the request came; an update of its intent keeps it. Zero when
  // unknown (restored from a state file written without it).
  util::Timestamp QueuedAt{};
  // How often a slot working on it stopped answering and it was taken
  // back; with the request, in the queue and on its next slot alike.
  int64_t Reclaims = 0;

  bool operator==(const queuedWork&) const = default;
};

// What changes of one slot. The dispatcher keeps these apart from the
// configurations, under its lock.
struct slotRecord {
  std::string Status = kStatusFree;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo{};
  util::Timestamp AssignedAt{};
  // Set while a call to this slot is under way (a drain handing it a
  // request, a follow-up, a stop), so that nothing else calls it or picks it
  // meanwhile. Never saved or listed.
  bool reserved = false;

  // The request it works on, as it was handed out: what goes back to the
  // queue if the slot stops answering.
  queuedWork Work{};
  // Grows with each assignment, so that a liveness check begun before a
  // change can tell that the slot it checked is no longer on that work.
  uint64_t assignment = 0;
  // When it last answered as itself while busy, and whether its long run
  // was pointed out on the issue.
  util::Timestamp SeenAt{};
  bool Warned = false;
  // Freed after it stopped answering: offered nothing until it answers
  // again. The issue taken from it then, so that its agent's late report
  // is told so; never saved or listed.
  bool down = false;
  std::string takenRepo{};
  int64_t takenIssue = 0;
};

// A copy of one slot, configuration and record, for listings.
struct slotState : slotRecord {
  SlotConfig Config{};
  // Follow-ups waiting for it to answer, oldest first; never listed.
  std::vector<queuedWork> followUps{};
};

}  // namespace dispatcher
