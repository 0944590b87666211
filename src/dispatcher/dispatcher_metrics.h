// What the dispatcher counts for /metrics: the events and what became of
// them, refusals, calls to slots and to Forgejo, how long requests waited.
// Every label set is fixed (the names below, the configured slots), so
// that no event can add a series; counting is a relaxed atomic add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/access_control.h"
#include "util/metric_counters.h"
#include "util/timestamp.h"

namespace dispatcher {

// What became of a /wakeup event.
enum class EventOutcome { kAssigned, kFollowUp, kQueued, kUpdated, kStopped, kIgnored, kRefused };
// Why a request was refused.
enum class Refusal { kAccess, kDuplicate, kOwnComment, kInvalidRepo, kQueueFull, kBusy };
// The dispatcher's calls to Forgejo: posting a comment, a user's
// permission (--allow-writers), and the catch-up's pages of comments and
// issue states.
enum class ForgejoCall { kComment, kPermission, kComments, kIssue };

// The event label: the events the dispatcher knows by name, all others as
// "other".
inline constexpr const char* kEventNames[] = {"issue_comment", "pull_request_closed",
                                              "action_run", "other"};
inline constexpr const char* kOutcomeNames[] = {"assigned", "follow_up", "queued", "updated",
                                                "stopped",  "ignored",   "refused"};
inline constexpr const char* kRefusalNames[] = {"access",       "duplicate", "own_comment",
                                                "invalid_repo", "queue_full", "busy"};
inline constexpr const char* kForgejoCallNames[] = {"comment", "permission", "comments", "issue"};

// The buckets of the queue wait, in seconds: from at once to a day.
inline constexpr double kQueueWaitBuckets[] = {1, 10, 60, 300, 900, 1800, 3600, 7200, 21600, 86400};

// Safe to call from any thread.
class DispatcherMetrics {
 public:
  explicit DispatcherMetrics(std::size_t slots);

  // A /wakeup event that arrived (decoded), at the time of the call.
  void EventArrived();
  void CountEvent(std::string_view event, EventOutcome outcome);
  // A refused event: the refusal, and the event's outcome "refused".
  void CountRefusedEvent(std::string_view event, Refusal reason);
  // A request refused before any event was read from it.
  void CountRefusal(Refusal reason);

  // A call to slot `slot` (its index among the configured slots).
  void CountSlotCall(std::size_t slot, bool ok);
  // The result of an identity check of `slot`.
  void SetSlotUp(std::size_t slot, bool up);
  void CountForgejoCall(ForgejoCall call, bool ok);
  // A busy slot's issue taken back after the slot's lease ran out.
  void CountReclaim() { reclaims_.Add(); }
  // A /claude comment the catch-up found that no delivery had brought.
  void CountCatchUpRecovered() { catch_up_recovered_.Add(); }
  // A request handed to a slot: it waited from `queued` (zero: unknown,
  // not observed) until `assigned`.
  void ObserveQueueWait(const util::Timestamp& queued, const util::Timestamp& assigned);

  // Whether the last identity check of `slot` passed; none before the first.
  std::optional<bool> slotUp(std::size_t slot) const;

  // The counts, for the exposition.
  uint64_t events(std::size_t event, std::size_t outcome) const;
  uint64_t refusals(std::size_t reason) const { return refused_.value(reason); }
  uint64_t slotCalls(std::size_t slot, bool ok) const;
  uint64_t forgejoCalls(std::size_t call, bool ok) const;
  uint64_t reclaims() const { return reclaims_.value(); }
  uint64_t catchUpRecovered() const { return catch_up_recovered_.value(); }
  util::Histogram::Snapshot queueWait() const { return queue_wait_.Read(); }
  // Unix seconds of the last event; none before the first.
  std::optional<double> lastEvent() const;

 private:
  static constexpr std::size_t kOutcomes = std::size(kOutcomeNames);

  // Bumped by every I/O thread for most of the relay's traffic: a shard
  // per thread.
  util::ShardedCounters<std::size(kEventNames) * kOutcomes> events_;
  util::CounterArray refused_{std::size(kRefusalNames)};
  util::CounterArray slot_calls_;  // per slot: ok, error
  std::unique_ptr<std::atomic<int8_t>[]> slot_up_;  // -1 unknown, 0, 1
  util::CounterArray forgejo_calls_{std::size(kForgejoCallNames) * 2};
  util::Histogram queue_wait_;
  util::Counter reclaims_;
  util::Counter catch_up_recovered_;
  // 0: none yet. Stored at most once a millisecond, so that the threads
  // taking events mostly read it and do not take its line from each other.
  std::atomic<int64_t> last_event_nanos_{0};
};

// What a scrape reads from the ledger, under the dispatcher's lock.
struct slotGauge {
  std::string name;
  bool busy = false;
  util::Timestamp assignedAt{};  // of a busy slot
};
struct ledgerGauges {
  std::size_t queueLength = 0;
  util::Timestamp oldestQueuedAt{};  // zero: none queued, or none with a time
  std::vector<slotGauge> slots;      // in the configured order
};

// The dispatcher's whole exposition: its families, orvane_build_info and
// the process's, as of `now`.
std::string WriteDispatcherMetrics(const DispatcherMetrics& metrics, const ledgerGauges& ledger,
                                   const util::Timestamp& now);

// Counts each permission lookup made through it as a call to Forgejo.
class CountedPermissionLookup : public PermissionLookup {
 public:
  // `inner` may be null (no lookups configured); both must outlive this.
  CountedPermissionLookup(PermissionLookup* inner, DispatcherMetrics& metrics)
      : inner_(inner), metrics_(metrics) {}
  util::Result<std::string> Permission(const std::string& repo, const std::string& user) override;
  PermissionLookup* get() { return inner_ == nullptr ? nullptr : this; }

 private:
  PermissionLookup* const inner_;
  DispatcherMetrics& metrics_;
};

}  // namespace dispatcher
