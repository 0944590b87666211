/*
 * Hands out shard numbers to threads and sorts observed values into buckets. An observation
 * touches one bucket and the sum; the running totals are built later, in Read.
 */
#include "util/metric_counters.h"

#include <algorithm>

namespace util {
namespace {

std::atomic<unsigned> next_shard{0};

}  // namespace

std::size_t ThisThreadsCounterShard() {
  // Handed out in turn as threads first count, so that a few busy threads
  // get shards of their own.
  thread_local const std::size_t shard =
      next_shard.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
  return shard;
}

// The bucket count comes from bounds_, since the parameter is already moved from; this relies on
// bounds_ being declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value: with bounds {1, 5}, 1 gives bucket 0, 3 gives 1,
  // and 9 gives 2, the extra one.
  const std::size_t bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                               bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot{.bounds = bounds_, .cumulative = {}, .sum = sum_.load(std::memory_order_relaxed)};
  snapshot.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  return snapshot;
}

}  // namespace util
