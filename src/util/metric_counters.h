// Counters and histograms that request handlers bump on many threads at
// once: relaxed atomic adds, never a lock. Every label set is fixed when a
// metric is made (an enum's values, the configured slots), so a scrape
// reads plain arrays and no caller can make the series grow.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace util {

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// One count per label value (or combination of values), by index.
class CounterArray {
 public:
  explicit CounterArray(std::size_t size)
      : values_(std::make_unique<std::atomic<uint64_t>[]>(size)), size_(size) {}

  void Add(std::size_t index, uint64_t n = 1) {
    values_[index].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t value(std::size_t index) const {
    return values_[index].load(std::memory_order_relaxed);
  }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> values_;
  std::size_t size_;
};

// The shard of the calling thread, the same for every ShardedCounters.
std::size_t ThisThreadsCounterShard();
inline constexpr std::size_t kCounterShards = 16;

// `N` counts bumped from every I/O thread at a high rate: each thread adds
// to a shard of its own cache lines, so that cores do not take one line
// from each other on every request; a read sums the shards.
template <std::size_t N>
class ShardedCounters {
 public:
  void Add(std::size_t index) {
    shards_[ThisThreadsCounterShard()].values[index].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t value(std::size_t index) const {
    uint64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.values[index].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, N> values{};
  };
  std::array<Shard, kCounterShards> shards_{};
};

// Observations counted into fixed buckets, with their sum.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; the last bucket, +Inf,
  // is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  // The buckets as the exposition counts them: each holds every observation
  // at or below its bound, the last (+Inf) all of them.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // bounds.size() + 1 entries
    double sum = 0;
    uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  // Read without stopping observers: the buckets agree with each other and
  // with the count; the sum may be a moment behind them.
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

}  // namespace util
