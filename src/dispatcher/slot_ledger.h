// The dispatcher's ledger: who works on what. Every slot's record, the
// queue, the requests out with a drain (offers) and the follow-ups waiting
// for a slot that did not answer. Every change of a slot's status or of the
// queue is one of the operations here, so the rules hold in one place:
// a slot has at most one issue, an issue is on at most one slot or offer,
// and queued requests leave from the head, oldest first.
//
// Not synchronised: the dispatcher guards it with its lock and makes its
// calls to slots between a reservation and its commit, without the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/records.h"
#include "util/timestamp.h"

namespace dispatcher {

// A request, with its place in arrival order: an entry put back after a
// failed offer goes back where it was, not merely to the front. Work taken
// back from a slot that stopped answering is numbered before everything
// else, so it stays at the head through later offers and withdrawals.
struct ledgerEntry {
  queuedWork work{};
  uint64_t seq = 0;
};

// A queued request that a drain took from the head to offer to a slot.
struct Offer {
  std::size_t slot = 0;
  std::list<ledgerEntry>::iterator entry{};
};

class SlotLedger {
 public:
  explicit SlotLedger(std::size_t slots) : records_(slots), pending_(slots), delivering_(slots) {}

  std::size_t size() const { return records_.size(); }
  const slotRecord& record(std::size_t slot) const { return records_[slot]; }
  bool busyOn(std::size_t slot, const std::string& repo, int64_t issue) const;
  // The slot busy on repo#issue, if any.
  std::optional<std::size_t> slotOf(const std::string& repo, int64_t issue) const;
  // Free, not reserved and not down: may be offered work.
  bool available(std::size_t slot) const;

  // --- slot status ---------------------------------------------------------
  // A slot marked busy on restored work, assigned `at` and last seen
  // answering at `seen` (start-up only).
  void restoreBusy(std::size_t slot, const queuedWork& work, util::Timestamp at,
                   util::Timestamp seen = {}, bool warned = false);
  // Frees `slot`. `clearTime`: the release through /slot/free forgets when
  // the slot was assigned; a stop keeps it. Follow-ups still waiting for
  // the slot go to the queue's tail, except one being delivered now, so
  // that nothing asked for is lost; returns how many moved.
  std::size_t release(std::size_t slot, bool clearTime);
  // Frees `slot` after a stop: its waiting follow-ups are for the stopped
  // work and are dropped; returns how many.
  std::size_t stop(std::size_t slot);
  // Keeps every other caller off `slot` while a call to it is under way.
  void reserve(std::size_t slot) { records_[slot].reserved = true; }
  void unreserve(std::size_t slot) { records_[slot].reserved = false; }

  // --- leases: busy slots that stop answering --------------------------------
  // The busy `slot` answered as itself at `at`.
  void seen(std::size_t slot, util::Timestamp at) { records_[slot].SeenAt = at; }
  // Its long run was pointed out on its issue.
  void warned(std::size_t slot) { records_[slot].Warned = true; }
  // A slot that was down answers again and may be offered work.
  void cameBack(std::size_t slot) { records_[slot].down = false; }
  struct Reclaim {
    queuedWork work;   // with its count of reclaims, this one included
    bool requeued = false;  // false: given up after its last try
    std::size_t followUps = 0;  // waiting ones queued behind it, or dropped
  };
  // Takes the work of the busy, unreserved `slot` back: the slot is free
  // and down. Unless the work has now been taken back `tries` times, it goes
  // to the head of the queue, its waiting follow-ups right behind it;
  // otherwise it and they are dropped.
  Reclaim reclaim(std::size_t slot, int64_t tries);
  // Whether repo#issue was the last work taken from the free `slot`.
  bool takenFrom(std::size_t slot, const std::string& repo, int64_t issue) const;

  // --- queue ---------------------------------------------------------------
  bool queueEmpty() const { return queue_.empty(); }
  std::size_t queueLength() const { return queue_.size(); }
  // Replaces the work of the first queued entry for the same issue, in its
  // place, keeping its count of reclaims; false when none is queued.
  bool updateQueued(const queuedWork& work);
  // Appends at the tail; returns the entry's arrival number.
  uint64_t enqueue(queuedWork work);
  bool queuedSeq(uint64_t seq) const;
  bool isQueued(const std::string& repo, int64_t issue) const;
  // Removes every queued entry for repo#issue; returns how many.
  std::size_t removeQueued(const std::string& repo, int64_t issue);
  const ledgerEntry& head() const { return queue_.front(); }
  // The queue's head becomes a follow-up of `slot`, which is busy on its
  // issue: a request must never give one issue a second slot.
  void headToFollowUp(std::size_t slot);
  // Whether a drain is offering repo#issue to a slot now.
  bool offered(const std::string& repo, int64_t issue) const;
  // Takes the head and reserves `slot` for it.
  Offer offerHead(std::size_t slot);
  // The slot took it: busy on its issue from `at`. Requests for the issue
  // still queued become the slot's follow-ups, in order, so that an issue
  // is never both queued and on a slot; returns how many.
  std::size_t commitOffer(const Offer& offer, util::Timestamp at);
  // The slot failed: the entry goes back to its place by arrival.
  void withdrawOffer(const Offer& offer);

  // --- follow-ups waiting for a busy slot ----------------------------------
  // Returns the follow-up's number.
  uint64_t addFollowUp(std::size_t slot, queuedWork work);
  const std::deque<ledgerEntry>& followUps(std::size_t slot) const { return pending_[slot]; }
  // The first waiting follow-up was delivered; false when it was no longer
  // first (its slot was released meanwhile and it went elsewhere).
  bool followUpDelivered(std::size_t slot, uint64_t seq);
  // The follow-up `seq` was not delivered and its slot is no longer on its
  // issue: it goes to the queue as a request of its own.
  void followUpToQueue(std::size_t slot, uint64_t seq);
  // The follow-up of `slot` being posted now, if any.
  void delivering(std::size_t slot, std::optional<uint64_t> seq) { delivering_[slot] = seq; }
  // Restored waiting follow-ups of a slot (start-up only).
  void restoreFollowUps(std::size_t slot, const std::vector<queuedWork>& works);

  // --- for saves and listings ----------------------------------------------
  // The offers first (still owed to their issues), then the queue.
  std::vector<queuedWork> owedQueue() const;
  std::vector<queuedWork> queueCopy() const;
  std::vector<queuedWork> followUpCopy(std::size_t slot) const;
  // The earliest known arrival time among the queued requests; zero when
  // none is queued or none has one.
  util::Timestamp oldestQueuedAt() const;
  // What a save of the queue, the offers and the waiting follow-ups could
  // write at worst (see WorstCaseTextBytes).
  std::size_t keptTextBytes() const;

 private:
  void insertBySeq(ledgerEntry entry);
  void setBusy(std::size_t slot, const queuedWork& work, util::Timestamp at);
  void setFree(std::size_t slot);

  std::vector<slotRecord> records_;
  std::deque<ledgerEntry> queue_;   // oldest first
  std::list<ledgerEntry> offered_;  // out with a drain, oldest first
  std::vector<std::deque<ledgerEntry>> pending_;  // per slot, oldest first
  // Set while the first waiting follow-up of a slot is being posted.
  std::vector<std::optional<uint64_t>> delivering_;
  // Arrivals count up from the middle of the range, work taken back from a
  // slot counts down from there.
  static constexpr uint64_t kFirstSeq = uint64_t{1} << 62;
  uint64_t nextSeq_ = kFirstSeq;
  uint64_t frontSeq_ = kFirstSeq;
  uint64_t assignments_ = 0;
};

}  // namespace dispatcher
