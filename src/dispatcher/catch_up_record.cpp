/*
 * Decides, for one comment that may arrive both from the relay and in a pass, which side acts on
 * it. ClaimDelivery and Claim each look for the other side's trace and leave their own within one
 * hold of the lock, so whichever comes second finds the first. A pass takes ReadFrom, asks Peek,
 * then calls Claim just before acting, Passed if nothing was done, and Advance at the end, which
 * also forgets old entries. Saved and Restore carry the state across restarts through the JSON
 * functions.
 */
#include "dispatcher/catch_up_record.h"

#include <algorithm>

#include "dispatcher/recent_comments.h"
#include "util/json_writer.h"

namespace dispatcher {
namespace {

constexpr int64_t kOverlapSeconds = std::chrono::seconds(kCatchUpOverlap).count();
constexpr int64_t kMatchSeconds = std::chrono::seconds(kDeliveryMatchWindow).count();

bool Earlier(const util::Timestamp& a, const util::Timestamp& b) {
  // The offset plays no part: one instant written in two time zones compares as equal.
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

// Whole seconds from `b` to `a`, rounded towards b; both are real times
// here, never the zero time, so the difference stays small.
int64_t SecondsFrom(const util::Timestamp& b, const util::Timestamp& a) {
  int64_t seconds = a.unix_seconds - b.unix_seconds;
  // Drops the unfinished second: from 10.9 to 12.1 the plain difference is 2, but only 1.2 seconds
  // passed, so the result is 1.
  if (seconds > 0 && a.nanos < b.nanos) --seconds;
  if (seconds < 0 && a.nanos > b.nanos) ++seconds;
  return seconds;
}

bool WithinMatchWindow(const util::Timestamp& arrived, const util::Timestamp& created) {
  // A zero time matches nothing, and returning here keeps it out of the subtraction in
  // SecondsFrom.
  if (arrived.IsZero() || created.IsZero()) return false;
  const int64_t apart = SecondsFrom(created, arrived);
  return apart <= kMatchSeconds && apart >= -kMatchSeconds;
}

// Without the cut, a first start at 100.7 would count a comment created in that same second,
// listed as 100, as earlier than the start.
util::Timestamp WholeSeconds(const util::Timestamp& time) {
  return {.unix_seconds = time.unix_seconds, .offset_seconds = time.offset_seconds};
}

std::string encodeSeen(const seenComment& seen) {
  util::JsonObjectWriter out;
  out.Int("id", seen.ID).String("created", util::FormatRFC3339(seen.Created));
  if (!seen.Key.empty()) out.String("key", seen.Key);
  return out.Finish();
}

std::string encodeDelivered(const deliveredComment& delivered) {
  util::JsonObjectWriter out;
  // An id of 0 means the event named no comment; such a delivery is matched by key and arrival
  // time.
  if (delivered.CommentID != 0) out.Int("comment_id", delivered.CommentID);
  out.String("key", delivered.Key).String("arrived", util::FormatRFC3339(delivered.Arrived));
  return out.Finish();
}

template <typename Item, typename Encode>
std::string encodeItems(const std::vector<Item>& items, Encode encode) {
  std::string list = "[";
  for (const Item& item : items) {
    if (list.size() > 1) list += ',';
    list += encode(item);
  }
  return list + ']';
}

}  // namespace

std::string encodeCatchUpState(const catchUpState& state) {
  return util::JsonObjectWriter()
      .String("watermark", util::FormatRFC3339(state.Watermark))
      .String("first_start", util::FormatRFC3339(state.FirstStart))
      .Raw("seen", encodeItems(state.Seen, encodeSeen))
      .Raw("delivered", encodeItems(state.Delivered, encodeDelivered))
      .Finish();
}

util::Error ReadJson(const util::JsonValue& json, seenComment& seen) {
  return util::JsonObjectReader(json)
      .Field("id", seen.ID)
      .Field("created", seen.Created)
      .Field("key", seen.Key)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, deliveredComment& delivered) {
  return util::JsonObjectReader(json)
      .Field("comment_id", delivered.CommentID)
      .Field("key", delivered.Key)
      .Field("arrived", delivered.Arrived)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, catchUpState& state) {
  return util::JsonObjectReader(json)
      .Field("watermark", state.Watermark)
      .Field("first_start", state.FirstStart)
      .Field("seen", state.Seen)
      .Field("delivered", state.Delivered)
      .Read();
}

// Deliveries and listed comments must both get their keys here, or the two would never compare
// equal.
std::string CommentKey(const wakeupEvent& evt) { return TextDigest(HandledKey(evt)); }

CatchUpRecord::CatchUpRecord(WallClock now) : now_(std::move(now)) {}

void CatchUpRecord::Restore(const catchUpState& saved) {
  util::MutexLock lock(mu_);
  watermark_ = saved.Watermark;
  firstStart_ = saved.FirstStart;
  seen_.clear();
  // Goes through Remember so that the size bound holds for a saved list too; of two entries with
  // one id, the later stays.
  for (const seenComment& seen : saved.Seen) Remember(seen);
  delivered_ = saved.Delivered;
  if (delivered_.size() > kMaxRecordedDeliveries) {
    delivered_.erase(delivered_.begin(),
                     delivered_.end() - static_cast<std::ptrdiff_t>(kMaxRecordedDeliveries));
  }
}

catchUpState CatchUpRecord::Saved() {
  util::MutexLock lock(mu_);
  catchUpState state{.Watermark = watermark_, .FirstStart = firstStart_, .Delivered = delivered_};
  state.Seen.reserve(seen_.size());
  for (const auto& [id, seen] : seen_) state.Seen.push_back(seen);
  // The map yields the comments by id; the stable sort keeps that order among equal creation
  // times, so the same record is always written the same way.
  std::stable_sort(state.Seen.begin(), state.Seen.end(),
                   [](const seenComment& a, const seenComment& b) {
                     return Earlier(a.Created, b.Created);
                   });
  return state;
}

bool CatchUpRecord::Begin(const util::Timestamp& now) {
  util::MutexLock lock(mu_);
  // A restored watermark stays, so the first pass after a restart also covers the time the
  // dispatcher was down.
  if (!watermark_.IsZero()) return false;
  watermark_ = WholeSeconds(now);
  firstStart_ = watermark_;
  return true;
}

util::Timestamp CatchUpRecord::ReadFrom() {
  util::MutexLock lock(mu_);
  return ReadFromLocked();
}

util::Timestamp CatchUpRecord::ReadFromLocked() const {
  util::Timestamp from = watermark_;
  from.unix_seconds -= kOverlapSeconds;
  // With a first start at 1000, a watermark of 1050 gives 930 and so 1000, while a watermark of
  // 1300 gives 1180.
  return Earlier(from, firstStart_) ? firstStart_ : from;
}

void CatchUpRecord::Remember(const seenComment& seen) {
  seen_.insert_or_assign(seen.ID, seen);
  if (seen_.size() <= kMaxSeenComments) return;
  // A full scan, since the map is ordered by id and not by time; it runs only above the bound. The
  // entry just added is dropped itself if it is the oldest.
  auto oldest = seen_.begin();
  for (auto it = seen_.begin(); it != seen_.end(); ++it) {
    if (Earlier(it->second.Created, oldest->second.Created)) oldest = it;
  }
  seen_.erase(oldest);
}

bool CatchUpRecord::ClaimDelivery(const wakeupEvent& evt) {
  const util::Timestamp arrived = now_();
  const std::string key = CommentKey(evt);
  util::MutexLock lock(mu_);
  if (evt.CommentID != 0) {
    if (seen_.contains(evt.CommentID)) return false;
  } else {
    for (auto& [id, seen] : seen_) {
      if (!seen.Key.empty() && seen.Key == key && WithinMatchWindow(arrived, seen.Created)) {
        // One action absorbs one delivery: if the same user posts the same text again, the second
        // delivery finds no key here and counts as new.
        seen.Key.clear();  // met its delivery
        return false;
      }
    }
  }
  delivered_.push_back({.CommentID = evt.CommentID, .Key = key, .Arrived = arrived});
  if (delivered_.size() > kMaxRecordedDeliveries) delivered_.erase(delivered_.begin());
  return true;
}

// Sets `delivery` only when it returns kDelivered; the index holds only until delivered_ changes,
// so it must be used under the same lock.
CatchUpRecord::Listed CatchUpRecord::Find(const listedComment& comment, std::size_t* delivery) {
  if (seen_.contains(comment.ID)) return Listed::kSeen;
  for (std::size_t i = 0; i < delivered_.size(); ++i) {
    const deliveredComment& delivered = delivered_[i];
    // A delivery that named its comment is matched by that id alone.
    const bool same = delivered.CommentID != 0
                          ? delivered.CommentID == comment.ID
                          : delivered.Key == comment.Key &&
                                WithinMatchWindow(delivered.Arrived, comment.Created);
    if (same) {
      *delivery = i;
      return Listed::kDelivered;
    }
  }
  return Listed::kNew;
}

CatchUpRecord::Listed CatchUpRecord::Peek(const listedComment& comment) {
  util::MutexLock lock(mu_);
  std::size_t delivery = 0;
  return Find(comment, &delivery);
}

CatchUpRecord::Listed CatchUpRecord::Claim(const listedComment& comment, bool acting) {
  util::MutexLock lock(mu_);
  std::size_t delivery = 0;
  const Listed found = Find(comment, &delivery);
  if (found == Listed::kSeen) return found;
  if (found == Listed::kDelivered) {
    // Used up, so that a second comment with the same text cannot match this delivery as well.
    delivered_.erase(delivered_.begin() + static_cast<std::ptrdiff_t>(delivery));
  }
  // A key is kept only where a delivery may still follow; one left on a delivered or passed-over
  // comment could swallow the delivery of another comment with the same text.
  const bool keep_key = found == Listed::kNew && acting;
  Remember({.ID = comment.ID, .Created = comment.Created, .Key = keep_key ? comment.Key : ""});
  return found;
}

void CatchUpRecord::Passed(int64_t id) {
  util::MutexLock lock(mu_);
  // The entry itself stays, so later passes still find the comment as seen.
  if (const auto seen = seen_.find(id); seen != seen_.end()) seen->second.Key.clear();
}

bool CatchUpRecord::Advance(const util::Timestamp& newest) {
  util::MutexLock lock(mu_);
  const bool moved = !newest.IsZero() && Earlier(watermark_, newest);
  if (moved) watermark_ = newest;
  // Read after the move, so the new watermark decides what goes. If this gives 1180, a comment
  // created at 1179 is forgotten and one at 1180 stays; a delivery that arrived at 880 stays too,
  // as it can still match a comment created 300 seconds later.
  const util::Timestamp from = ReadFromLocked();
  const std::size_t forgotten =
      std::erase_if(seen_, [&](const auto& entry) { return Earlier(entry.second.Created, from); }) +
      std::erase_if(delivered_, [&](const deliveredComment& delivered) {
        util::Timestamp until = delivered.Arrived;
        until.unix_seconds += kMatchSeconds;
        return Earlier(until, from);
      });
  // Forgetting counts as a change even when the watermark stood still, so the caller saves the
  // shorter record.
  return moved || forgotten > 0;
}

}  // namespace dispatcher
