// What the catch-up remembers between its passes over Forgejo's comments,
// so that each /claude comment is acted on once, whether the relay
// delivered it, a pass found it, or both: a watermark (the newest creation
// time handled or passed over), the comments the passes acted on or passed
// over, and the relay deliveries that were acted on, each kept until the
// watermark has passed it. Unlike the duplicate guard's memory it forgets
// by the watermark, not by the clock, so a comment found after a long
// outage still meets its delivery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dispatcher/records.h"
#include "util/error.h"
#include "util/json_read.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/timestamp.h"

namespace dispatcher {

// How far before its watermark each pass reads: comments that the server
// listed late, or whose creation time a skewed clock put early.
inline constexpr std::chrono::minutes kCatchUpOverlap{2};
// A relay delivery and a listed comment are the same comment only when the
// delivery arrived within this of the comment's creation.
inline constexpr std::chrono::minutes kDeliveryMatchWindow{5};
// Bounds on the record, oldest dropped first beyond them.
inline constexpr std::size_t kMaxSeenComments = 10000;
inline constexpr std::size_t kMaxRecordedDeliveries = 1000;
// The most text the record adds to a state file.
inline constexpr std::size_t kCatchUpTextBytes =
    kMaxSeenComments * 256 + kMaxRecordedDeliveries * 256 + 256;

// A comment a pass acted on or passed over. `Key` (a digest of repository,
// issue, user and text) is kept while the pass's action may still meet a
// relay delivery of the same comment.
struct seenComment {
  int64_t ID = 0;
  util::Timestamp Created{};
  std::string Key{};
  bool operator==(const seenComment&) const = default;
};

// A relay delivery that was acted on: by its comment's id when the event
// carried one, else by its key and the time it arrived.
struct deliveredComment {
  int64_t CommentID = 0;
  std::string Key{};
  util::Timestamp Arrived{};
  bool operator==(const deliveredComment&) const = default;
};

// The record as the state file keeps it; a zero watermark means the
// catch-up has never started.
struct catchUpState {
  util::Timestamp Watermark{};
  util::Timestamp FirstStart{};           // nothing created before it is acted on
  std::vector<seenComment> Seen{};        // by creation time, oldest first
  std::vector<deliveredComment> Delivered{};  // oldest first
  bool operator==(const catchUpState&) const = default;
};

// The state file's "catch_up" member.
std::string encodeCatchUpState(const catchUpState& state);
util::Error ReadJson(const util::JsonValue& json, seenComment& seen);
util::Error ReadJson(const util::JsonValue& json, deliveredComment& delivered);
util::Error ReadJson(const util::JsonValue& json, catchUpState& state);

// A comment as a pass lists it.
struct listedComment {
  int64_t ID = 0;
  util::Timestamp Created{};
  std::string Key{};  // CommentKey of it
};

// The digest that tells one comment from another by repository, issue,
// user and text.
std::string CommentKey(const wakeupEvent& evt);

// Safe to call from any thread; every call takes the record's own lock
// only, briefly.
class CatchUpRecord {
 public:
  using WallClock = std::function<util::Timestamp()>;
  explicit CatchUpRecord(WallClock now = util::Timestamp::Now);

  // Takes a saved record back (a zero watermark: none).
  void Restore(const catchUpState& saved) EXCLUDES(mu_);
  catchUpState Saved() EXCLUDES(mu_);

  // The first start without a watermark sets it, and the first start, to
  // `now` (at whole seconds, as Forgejo writes creation times). Returns
  // whether it did.
  bool Begin(const util::Timestamp& now) EXCLUDES(mu_);
  // Where a pass reads from: the watermark less kCatchUpOverlap, never
  // before the first start. Comments created earlier are never acted on.
  util::Timestamp ReadFrom() EXCLUDES(mu_);

  // For a relay delivery about to be acted on: false when a pass already
  // acted on the same comment (its id, or else its key created within
  // kDeliveryMatchWindow of now; each action meets one delivery at most);
  // otherwise records the delivery and returns true. Atomic against Claim.
  bool ClaimDelivery(const wakeupEvent& evt) EXCLUDES(mu_);

  enum class Listed {
    kNew,        // neither seen by a pass nor delivered
    kSeen,       // a pass acted on it or passed it over before
    kDelivered,  // the relay delivered it and it was acted on
  };
  // What a pass should make of a listed comment; changes nothing.
  Listed Peek(const listedComment& comment) EXCLUDES(mu_);
  // As Peek, and records the comment as seen: a delivered one uses up its
  // delivery; a new one keeps its key when `acting` (the pass acts on it
  // now). Atomic against ClaimDelivery.
  Listed Claim(const listedComment& comment, bool acting) EXCLUDES(mu_);
  // The pass did not act on comment `id` after all (refused, a duplicate):
  // a later delivery of it is not taken for its repeat.
  void Passed(int64_t id) EXCLUDES(mu_);
  // Moves the watermark to `newest` when that is later, then forgets what
  // no later pass can list: seen comments created before ReadFrom, and
  // deliveries that arrived more than kDeliveryMatchWindow before it.
  // Returns whether anything changed.
  bool Advance(const util::Timestamp& newest) EXCLUDES(mu_);

 private:
  Listed Find(const listedComment& comment, std::size_t* delivery) REQUIRES(mu_);
  util::Timestamp ReadFromLocked() const REQUIRES(mu_);
  void Remember(const seenComment& seen) REQUIRES(mu_);

  const WallClock now_;

  util::Mutex mu_;
  util::Timestamp watermark_ GUARDED_BY(mu_);
  util::Timestamp firstStart_ GUARDED_BY(mu_);
  std::map<int64_t, seenComment> seen_ GUARDED_BY(mu_);  // by comment id
  std::vector<deliveredComment> delivered_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace dispatcher
