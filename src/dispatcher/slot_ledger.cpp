/*
 * Tracks each request as it moves between the queue, an offer to a slot, the record of a busy slot
 * and that slot's follow-ups. offerHead takes the head out of the queue and reserves the slot;
 * commitOffer then makes the slot busy, or withdrawOffer puts the entry back. Sequence numbers
 * identify entries and keep the queue in ascending order: new ones join at the back with rising
 * numbers, reclaimed ones at the front with falling numbers. Slot indexes are not checked, so
 * callers must pass valid ones.
 */
#include "dispatcher/slot_ledger.h"

#include <algorithm>

#include "dispatcher/request_bounds.h"

namespace dispatcher {
namespace {

bool sameIssue(const queuedWork& work, const std::string& repo, int64_t issue) {
  return work.Evt.Repo == repo && work.Evt.Issue == issue;
}

}  // namespace

bool SlotLedger::busyOn(std::size_t slot, const std::string& repo, int64_t issue) const {
  const slotRecord& record = records_[slot];
  return record.Status == kStatusBusy && record.AssignedRepo == repo &&
         record.AssignedIssue == issue;
}

std::optional<std::size_t> SlotLedger::slotOf(const std::string& repo, int64_t issue) const {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (busyOn(i, repo, issue)) return i;
  }
  return std::nullopt;
}

// A free slot can still be out of reach: reserved while an offer to it is open, or down since its
// issue was reclaimed.
bool SlotLedger::available(std::size_t slot) const {
  const slotRecord& record = records_[slot];
  return record.Status == kStatusFree && !record.reserved && !record.down;
}

void SlotLedger::setBusy(std::size_t slot, const queuedWork& work, util::Timestamp at) {
  slotRecord& record = records_[slot];
  record.Status = kStatusBusy;
  record.AssignedIssue = work.Evt.Issue;
  record.AssignedRepo = work.Evt.Repo;
  record.AssignedAt = at;
  record.Work = work;
  // A new number for each assignment tells two runs of the same issue on one slot apart.
  record.assignment = ++assignments_;
  record.SeenAt = at;
  record.Warned = false;
  record.down = false;
  // New work ends the memory of the issue last taken from this slot, so takenFrom no longer
  // matches it.
  record.takenRepo.clear();
  record.takenIssue = 0;
}

void SlotLedger::restoreBusy(std::size_t slot, const queuedWork& work, util::Timestamp at,
                             util::Timestamp seen, bool warned) {
  // Must come first, since setBusy sets SeenAt to the assignment time and clears Warned.
  setBusy(slot, work, at);
  records_[slot].SeenAt = seen;
  records_[slot].Warned = warned;
}

// Leaves AssignedAt, the down mark and the taken issue as they are; callers change those where
// they need to. Follow-ups are not touched either.
void SlotLedger::setFree(std::size_t slot) {
  slotRecord& record = records_[slot];
  record.Status = kStatusFree;
  record.AssignedIssue = 0;
  record.AssignedRepo.clear();
  record.Work = queuedWork();
  record.SeenAt = util::Timestamp();
  record.Warned = false;
}

// Frees the slot and moves its follow-ups to the back of the queue in their order, returning how
// many moved.
std::size_t SlotLedger::release(std::size_t slot, bool clearTime) {
  slotRecord& record = records_[slot];
  setFree(slot);
  if (clearTime) record.AssignedAt = util::Timestamp();
  std::deque<ledgerEntry>& waiting = pending_[slot];
  std::size_t moved = 0;
  for (auto it = waiting.begin(); it != waiting.end();) {
    // The one being posted now is settled by its delivery.
    if (delivering_[slot] == it->seq) {
      ++it;
      continue;
    }
    // A fresh number matches the new place at the back. With its old one the queue would no longer
    // ascend, and insertBySeq relies on that.
    queue_.push_back(ledgerEntry{std::move(it->work), nextSeq_++});
    it = waiting.erase(it);
    ++moved;
  }
  return moved;
}

// Takes the work from a silent slot and either requeues it with its follow-ups or gives it up.
// With 3 tries the first and second reclaim requeue it, and the third does not; then the
// follow-ups are dropped too, and followUps tells how many there were.
SlotLedger::Reclaim SlotLedger::reclaim(std::size_t slot, int64_t tries) {
  slotRecord& record = records_[slot];
  // Moved out before setFree, which overwrites the record's work.
  Reclaim taken{.work = std::move(record.Work)};
  ++taken.work.Reclaims;
  taken.requeued = taken.work.Reclaims < tries;
  std::deque<ledgerEntry>& waiting = pending_[slot];
  taken.followUps = waiting.size();
  if (taken.requeued) {
    // At the head, before everything queued or out with a drain: the
    // request has waited longest of all. Its follow-ups come right after.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
      // Walked backwards because each push goes in front of the last. For work W with follow-ups A
      // and B, the pushes are B, A, W, and the queue then starts W, A, B.
      queue_.push_front(ledgerEntry{std::move(it->work), --frontSeq_});
    }
    queue_.push_front(ledgerEntry{taken.work, --frontSeq_});
  }
  waiting.clear();
  // A post still under way finds its entry gone when it ends, so followUpDelivered returns false
  // and followUpToQueue adds nothing a second time.
  delivering_[slot].reset();
  // Like a stop, it keeps the time of the assignment.
  setFree(slot);
  record.takenRepo = taken.work.Evt.Repo;
  record.takenIssue = taken.work.Evt.Issue;
  record.down = true;
  return taken;
}

bool SlotLedger::takenFrom(std::size_t slot, const std::string& repo, int64_t issue) const {
  const slotRecord& record = records_[slot];
  // The check for an empty repo keeps a slot that lost nothing from matching an empty repo with
  // issue 0.
  return record.Status == kStatusFree && record.takenIssue == issue && record.takenRepo == repo &&
         !record.takenRepo.empty();
}

// Unlike release, this drops the follow-ups instead of queueing them, and the count returned
// includes one that is being posted.
std::size_t SlotLedger::stop(std::size_t slot) {
  std::size_t dropped = pending_[slot].size();
  pending_[slot].clear();
  setFree(slot);
  return dropped;
}

// Replaces the first queued request for the same issue in place, so it keeps its number and its
// turn. Offers and follow-ups are not searched; false means nothing in the queue matched.
bool SlotLedger::updateQueued(const queuedWork& work) {
  for (ledgerEntry& entry : queue_) {
    if (sameIssue(entry.work, work.Evt.Repo, work.Evt.Issue)) {
      // The request waits since it first came, whatever it asks now, and
      // keeps how often it was taken back.
      const util::Timestamp queued = entry.work.QueuedAt;
      const int64_t reclaims = entry.work.Reclaims;
      entry.work = work;
      // An entry without a queue time takes the one of the new work.
      if (!queued.IsZero()) entry.work.QueuedAt = queued;
      entry.work.Reclaims = reclaims;
      return true;
    }
  }
  return false;
}

// The number returned lets queuedSeq ask later whether this entry is still in the queue. It
// survives an offer that is withdrawn.
uint64_t SlotLedger::enqueue(queuedWork work) {
  const uint64_t seq = nextSeq_++;
  queue_.push_back(ledgerEntry{std::move(work), seq});
  return seq;
}

bool SlotLedger::queuedSeq(uint64_t seq) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const ledgerEntry& entry) { return entry.seq == seq; });
}

bool SlotLedger::isQueued(const std::string& repo, int64_t issue) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const ledgerEntry& entry) { return sameIssue(entry.work, repo, issue); });
}

std::size_t SlotLedger::removeQueued(const std::string& repo, int64_t issue) {
  const std::size_t before = queue_.size();
  std::erase_if(queue_, [&](const ledgerEntry& entry) { return sameIssue(entry.work, repo, issue); });
  return before - queue_.size();
}

// The queue must not be empty. The entry keeps its number, by which its delivery finds it later.
void SlotLedger::headToFollowUp(std::size_t slot) {
  pending_[slot].push_back(std::move(queue_.front()));
  queue_.pop_front();
}

bool SlotLedger::offered(const std::string& repo, int64_t issue) const {
  return std::any_of(offered_.begin(), offered_.end(),
                     [&](const ledgerEntry& entry) { return sameIssue(entry.work, repo, issue); });
}

// The queue must not be empty. The offer points at its entry in offered_, and both commitOffer and
// withdrawOffer erase that entry, so an offer can be settled only once.
Offer SlotLedger::offerHead(std::size_t slot) {
  // Kept in arrival order, so that saves write the offers oldest first.
  auto at = offered_.begin();
  while (at != offered_.end() && at->seq < queue_.front().seq) ++at;
  const auto entry = offered_.insert(at, std::move(queue_.front()));
  queue_.pop_front();
  records_[slot].reserved = true;
  return Offer{.slot = slot, .entry = entry};
}

std::size_t SlotLedger::commitOffer(const Offer& offer, util::Timestamp at) {
  setBusy(offer.slot, offer.entry->work, at);
  records_[offer.slot].reserved = false;
  // Copied out because the erase below destroys the entry they are read from.
  const std::string repo = offer.entry->work.Evt.Repo;
  const int64_t issue = offer.entry->work.Evt.Issue;
  offered_.erase(offer.entry);
  // Work taken back from a slot may have gone in front of them meanwhile.
  std::size_t moved = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!sameIssue(it->work, repo, issue)) {
      ++it;
      continue;
    }
    // Other queued requests for the same issue join the slot that now works on it, in queue order,
    // so that no second slot is given the issue.
    pending_[offer.slot].push_back(std::move(*it));
    it = queue_.erase(it);
    ++moved;
  }
  return moved;
}

// The number puts the entry back in its turn: 6 returns between 5 and 8. Work reclaimed during the
// offer has a lower number and stays ahead.
void SlotLedger::withdrawOffer(const Offer& offer) {
  records_[offer.slot].reserved = false;
  insertBySeq(std::move(*offer.entry));
  offered_.erase(offer.entry);
}

void SlotLedger::insertBySeq(ledgerEntry entry) {
  auto at = queue_.begin();
  while (at != queue_.end() && at->seq < entry.seq) ++at;
  queue_.insert(at, std::move(entry));
}

uint64_t SlotLedger::addFollowUp(std::size_t slot, queuedWork work) {
  const uint64_t seq = nextSeq_++;
  pending_[slot].push_back(ledgerEntry{std::move(work), seq});
  return seq;
}

// False means the entry left the follow-ups while it was being posted, as after a stop or a
// reclaim.
bool SlotLedger::followUpDelivered(std::size_t slot, uint64_t seq) {
  std::deque<ledgerEntry>& waiting = pending_[slot];
  delivering_[slot].reset();
  const auto found = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const ledgerEntry& entry) { return entry.seq == seq; });
  if (found == waiting.end()) return false;
  waiting.erase(found);
  return true;
}

void SlotLedger::followUpToQueue(std::size_t slot, uint64_t seq) {
  std::deque<ledgerEntry>& waiting = pending_[slot];
  delivering_[slot].reset();
  const auto found = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const ledgerEntry& entry) { return entry.seq == seq; });
  if (found == waiting.end()) return;
  // Goes to the back under a new number, so the number the caller holds no longer finds it.
  queue_.push_back(ledgerEntry{std::move(found->work), nextSeq_++});
  waiting.erase(found);
}

void SlotLedger::restoreFollowUps(std::size_t slot, const std::vector<queuedWork>& works) {
  for (const queuedWork& work : works) addFollowUp(slot, work);
}

// Includes open offers, which are in neither the queue nor a busy record, so a save made during an
// offer does not lose them. They come first because they were taken from the head.
std::vector<queuedWork> SlotLedger::owedQueue() const {
  std::vector<queuedWork> owed;
  owed.reserve(offered_.size() + queue_.size());
  for (const ledgerEntry& entry : offered_) owed.push_back(entry.work);
  for (const ledgerEntry& entry : queue_) owed.push_back(entry.work);
  return owed;
}

std::vector<queuedWork> SlotLedger::queueCopy() const {
  std::vector<queuedWork> copy;
  copy.reserve(queue_.size());
  for (const ledgerEntry& entry : queue_) copy.push_back(entry.work);
  return copy;
}

std::vector<queuedWork> SlotLedger::followUpCopy(std::size_t slot) const {
  std::vector<queuedWork> copy;
  for (const ledgerEntry& entry : pending_[slot]) copy.push_back(entry.work);
  return copy;
}

// Looks at the whole queue, since a follow-up moved to the back keeps its earlier queue time.
// Returns a zero time if no entry has one.
util::Timestamp SlotLedger::oldestQueuedAt() const {
  util::Timestamp oldest{};
  for (const ledgerEntry& entry : queue_) {
    const util::Timestamp& at = entry.work.QueuedAt;
    if (at.IsZero()) continue;
    if (oldest.IsZero() || at.unix_seconds < oldest.unix_seconds ||
        (at.unix_seconds == oldest.unix_seconds && at.nanos < oldest.nanos)) {
      oldest = at;
    }
  }
  return oldest;
}

// Adds up the queue, open offers and follow-ups of all slots. The work a busy slot holds in its
// record is not counted.
std::size_t SlotLedger::keptTextBytes() const {
  std::size_t bytes = 0;
  for (const ledgerEntry& entry : queue_) bytes += WorstCaseTextBytes(entry.work);
  for (const ledgerEntry& entry : offered_) bytes += WorstCaseTextBytes(entry.work);
  for (const auto& waiting : pending_) {
    for (const ledgerEntry& entry : waiting) bytes += WorstCaseTextBytes(entry.work);
  }
  return bytes;
}

}  // namespace dispatcher
