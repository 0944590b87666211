/*
 * Keeps the dispatcher's running counts and renders them, on a scrape, as Prometheus-style text.
 * The counting methods flatten two labels into one array index and the readers repeat the same
 * arithmetic, so both sides must change together, along with the enums and name tables in the
 * header. WriteDispatcherMetrics joins these counts with gauges its caller copied from the ledger,
 * matching slots by index. Counts are read one after another while other threads may still add, so
 * a scrape is not a snapshot of a single moment.
 */
#include "dispatcher/dispatcher_metrics.h"

#include <algorithm>
#include <chrono>

#include "util/build_version.h"
#include "util/metrics_text.h"
#include "util/process_metrics.h"

namespace dispatcher {
namespace {

// The catch-all must stay the last entry of kEventNames: with four names this is 3, and the search
// below compares only indexes 0 to 2.
constexpr std::size_t kOtherEvent = std::size(kEventNames) - 1;

std::size_t EventIndex(std::string_view event) {
  for (std::size_t i = 0; i < kOtherEvent; ++i) {
    if (event == kEventNames[i]) return i;
  }
  // Unknown and empty names share this index, so text from an event can never lead outside the
  // counter table.
  return kOtherEvent;
}

// From `from` to `to` in seconds; never negative, so that a clock set back
// does not count backwards.
double SecondsBetween(const util::Timestamp& from, const util::Timestamp& to) {
  // The nanosecond part may be negative and then borrows from the whole seconds: from 10.9 s to
  // 12.1 s gives 2 - 0.8 = 1.2.
  const double seconds = static_cast<double>(to.unix_seconds - from.unix_seconds) +
                         static_cast<double>(to.nanos - from.nanos) / 1e9;
  return std::max(seconds, 0.0);
}

std::vector<double> Buckets() {
  return std::vector<double>(std::begin(kQueueWaitBuckets), std::end(kQueueWaitBuckets));
}

}  // namespace

DispatcherMetrics::DispatcherMetrics(std::size_t slots)
    : slot_calls_(slots * 2),
      slot_up_(std::make_unique<std::atomic<int8_t>[]>(slots)),
      queue_wait_(Buckets()) {
  // Zero means a failed check, so without this mark every slot would be reported down before it
  // was first checked.
  for (std::size_t i = 0; i < slots; ++i) slot_up_[i].store(-1, std::memory_order_relaxed);
}

void DispatcherMetrics::EventArrived() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The field starts at 0, so the first event is always far enough away to be stored; later ones
  // within 1,000,000 ns of the stored time are skipped.
  if (now - last_event_nanos_.load(std::memory_order_relaxed) >= 1000000) {
    last_event_nanos_.store(now, std::memory_order_relaxed);
  }
}

void DispatcherMetrics::CountEvent(std::string_view event, EventOutcome outcome) {
  // One row of seven outcomes per event: "pull_request_closed" (1) with kQueued (2) lands at 1 * 7
  // + 2 = 9. The enum's order must match kOutcomeNames, or counts appear under the wrong label.
  events_.Add(EventIndex(event) * kOutcomes + static_cast<std::size_t>(outcome));
}

// Feeds both families at once, so a caller that also called CountEvent for the same event would
// count it twice.
void DispatcherMetrics::CountRefusedEvent(std::string_view event, Refusal reason) {
  CountRefusal(reason);
  CountEvent(event, EventOutcome::kRefused);
}

void DispatcherMetrics::CountRefusal(Refusal reason) {
  refused_.Add(static_cast<std::size_t>(reason));
}

void DispatcherMetrics::CountSlotCall(std::size_t slot, bool ok) {
  // Successes take the even places and failures the odd ones: a failed call to slot 3 is counted
  // at 7. The index must be below the slot count given at construction.
  slot_calls_.Add(slot * 2 + (ok ? 0 : 1));
}

void DispatcherMetrics::SetSlotUp(std::size_t slot, bool up) {
  // Relaxed order is enough because the value stands alone: no reader relies on other data written
  // before it.
  slot_up_[slot].store(up ? 1 : 0, std::memory_order_relaxed);
}

void DispatcherMetrics::CountForgejoCall(ForgejoCall call, bool ok) {
  forgejo_calls_.Add(static_cast<std::size_t>(call) * 2 + (ok ? 0 : 1));
}

void DispatcherMetrics::ObserveQueueWait(const util::Timestamp& queued,
                                         const util::Timestamp& assigned) {
  // Measuring from a zero time would add one huge false wait to the histogram.
  if (queued.IsZero()) return;
  queue_wait_.Observe(SecondsBetween(queued, assigned));
}

std::optional<bool> DispatcherMetrics::slotUp(std::size_t slot) const {
  const int8_t up = slot_up_[slot].load(std::memory_order_relaxed);
  if (up < 0) return std::nullopt;
  return up == 1;
}

uint64_t DispatcherMetrics::events(std::size_t event, std::size_t outcome) const {
  return events_.value(event * kOutcomes + outcome);
}

uint64_t DispatcherMetrics::slotCalls(std::size_t slot, bool ok) const {
  return slot_calls_.value(slot * 2 + (ok ? 0 : 1));
}

uint64_t DispatcherMetrics::forgejoCalls(std::size_t call, bool ok) const {
  return forgejo_calls_.value(call * 2 + (ok ? 0 : 1));
}

std::optional<double> DispatcherMetrics::lastEvent() const {
  const int64_t nanos = last_event_nanos_.load(std::memory_order_relaxed);
  if (nanos == 0) return std::nullopt;
  return static_cast<double>(nanos) / 1e9;
}

// Each Family call comes before its samples, which belong under that heading. All ages use the one
// `now`, so they agree with each other. The entries of ledger.slots must be in the order of the
// indexes used for counting, or a slot's calls would appear under another's name.
std::string WriteDispatcherMetrics(const DispatcherMetrics& metrics, const ledgerGauges& ledger,
                                   const util::Timestamp& now) {
  util::MetricsText out;
  out.Family("orvane_events_total", "counter",
             "Events received on /wakeup, by their event member and what became of them.");
  for (std::size_t e = 0; e < std::size(kEventNames); ++e) {
    // Combinations still at zero are written too, so all 4 * 7 = 28 series exist from the first
    // scrape.
    for (std::size_t o = 0; o < std::size(kOutcomeNames); ++o) {
      out.Count("orvane_events_total", {{"event", kEventNames[e]}, {"outcome", kOutcomeNames[o]}},
                metrics.events(e, o));
    }
  }
  out.Family("orvane_requests_refused_total", "counter", "Requests refused, by reason.");
  for (std::size_t r = 0; r < std::size(kRefusalNames); ++r) {
    out.Count("orvane_requests_refused_total", {{"reason", kRefusalNames[r]}}, metrics.refusals(r));
  }

  out.Family("orvane_queue_length", "gauge", "Requests waiting for a free slot.")
      .Count("orvane_queue_length", {}, ledger.queueLength);
  out.Family("orvane_queue_oldest_wait_seconds", "gauge",
             "How long the longest-waiting queued request has waited; 0 when none waits.")
      .Sample("orvane_queue_oldest_wait_seconds", {},
              ledger.oldestQueuedAt.IsZero() ? 0.0 : SecondsBetween(ledger.oldestQueuedAt, now));
  out.Family("orvane_queue_wait_seconds", "histogram",
             "Time from a request's arrival until a slot took it, for every request handed "
             "to a slot from the queue, those handed out at once included.")
      .HistogramSamples("orvane_queue_wait_seconds", {}, metrics.queueWait());

  out.Family("orvane_slot_busy", "gauge", "Whether the slot is working on an issue.");
  for (const slotGauge& slot : ledger.slots) {
    out.Count("orvane_slot_busy", {{"slot", slot.name}}, slot.busy ? 1 : 0);
  }
  out.Family("orvane_slot_up", "gauge",
             "Whether the slot's last identity check (GET /healthz naming the slot) passed; no "
             "sample before its first check.");
  for (std::size_t i = 0; i < ledger.slots.size(); ++i) {
    // Leaving the sample out keeps "not checked yet" apart from 0, which says the last check
    // failed.
    if (const std::optional<bool> up = metrics.slotUp(i)) {
      out.Count("orvane_slot_up", {{"slot", ledger.slots[i].name}}, *up ? 1 : 0);
    }
  }
  out.Family("orvane_slot_busy_seconds", "gauge",
             "Age of the slot's current assignment; 0 while it is free.");
  for (const slotGauge& slot : ledger.slots) {
    // A busy slot with no recorded start also gives 0, instead of an age counted from the zero
    // time.
    out.Sample("orvane_slot_busy_seconds", {{"slot", slot.name}},
               slot.busy && !slot.assignedAt.IsZero() ? SecondsBetween(slot.assignedAt, now) : 0.0);
  }
  out.Family("orvane_slot_calls_total", "counter",
             "Calls to the slots' listeners (identity checks and messages), by outcome.");
  for (std::size_t i = 0; i < ledger.slots.size(); ++i) {
    // Writes both outcomes even when one has never occurred, so an error series is there before
    // the first error.
    for (const bool ok : {true, false}) {
      out.Count("orvane_slot_calls_total",
                {{"slot", ledger.slots[i].name}, {"outcome", ok ? "ok" : "error"}},
                metrics.slotCalls(i, ok));
    }
  }
  out.Family("orvane_forgejo_calls_total", "counter", "Calls to Forgejo, by call and outcome.");
  for (std::size_t c = 0; c < std::size(kForgejoCallNames); ++c) {
    for (const bool ok : {true, false}) {
      out.Count("orvane_forgejo_calls_total",
                {{"call", kForgejoCallNames[c]}, {"outcome", ok ? "ok" : "error"}},
                metrics.forgejoCalls(c, ok));
    }
  }

  out.Family("orvane_reclaims_total", "counter",
             "Busy slots' issues taken back because the slot did not answer for the whole "
             "lease (--reclaim-after), given up after the last try included.")
      .Count("orvane_reclaims_total", {}, metrics.reclaims());
  out.Family("orvane_catch_up_recovered_total", "counter",
             "/claude comments the catch-up (--catch-up, --no-relay) found that neither the "
             "relay nor a webhook had delivered.")
      .Count("orvane_catch_up_recovered_total", {}, metrics.catchUpRecovered());

  out.Family("orvane_last_event_timestamp_seconds", "gauge",
             "When the last event arrived on /wakeup, in seconds since the Unix epoch; no "
             "sample before the first.");
  if (const std::optional<double> last = metrics.lastEvent()) {
    out.Sample("orvane_last_event_timestamp_seconds", {}, *last);
  }
  out.Family("orvane_build_info", "gauge", "The version of this build; always 1.")
      .Count("orvane_build_info", {{"version", util::BuildVersion()}}, 1);
  util::WriteProcessMetrics(out, util::ReadProcessStats());
  return out.Finish();
}

util::Result<std::string> CountedPermissionLookup::Permission(const std::string& repo,
                                                              const std::string& user) {
  // Needs a non-null inner_. get() returns null in place of this object when no lookup is
  // configured, so callers should take the pointer from there.
  util::Result<std::string> answer = inner_->Permission(repo, user);
  // Counts whether the lookup gave an answer, not which permission it named; the result, error
  // included, goes back to the caller unchanged.
  metrics_.CountForgejoCall(ForgejoCall::kPermission, answer.ok());
  return answer;
}

}  // namespace dispatcher
