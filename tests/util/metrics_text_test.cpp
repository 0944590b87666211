// The Prometheus exposition writer byte for byte, and the counters and
// histogram it reads.
#include "util/metrics_text.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/metric_counters.h"

namespace {

TEST(MetricsTextTest, FamiliesSamplesAndEscapes) {
  // The HELP text escapes backslashes and line feeds but leaves quotes alone, while label values
  // escape all three. The largest count is 2^64 - 1, which a detour through double would round up
  // to 18446744073709551616.
  util::MetricsText out;
  out.Family("demo_total", "counter", "Line one\nand a back\\slash \"quoted\".")
      .Count("demo_total", {}, 7)
      .Count("demo_total", {{"slot", "a\"b\\c\nd"}, {"outcome", "ok"}}, 18446744073709551615u);
  // The byte \xff is not UTF-8 and comes out as U+FFFD, the bytes ef bf bd.
  out.Family("demo_seconds", "gauge", "A gauge.")
      .Sample("demo_seconds", {{"bad", "\xff"}}, 0.25)
      .Sample("demo_seconds", {}, 1.0);
  EXPECT_EQ(out.Finish(),
            "# HELP demo_total Line one\\nand a back\\\\slash \"quoted\".\n"
            "# TYPE demo_total counter\n"
            "demo_total 7\n"
            "demo_total{slot=\"a\\\"b\\\\c\\nd\",outcome=\"ok\"} 18446744073709551615\n"
            "# HELP demo_seconds A gauge.\n"
            "# TYPE demo_seconds gauge\n"
            "demo_seconds{bad=\"\xef\xbf\xbd\"} 0.25\n"
            "demo_seconds 1\n");
}

TEST(MetricsTextTest, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  util::Histogram wait({1, 10, 60});
  // 0 and 1 fall under bound 1, 1.5 and 10 bring the next bucket to 4, 59 makes 5, and 61 and 1e9
  // appear only in +Inf, for 7. The sum keeps its half beside 1e9: 132.5 + 1000000000.
  for (const double seconds : {0.0, 1.0, 1.5, 10.0, 59.0, 61.0, 1e9}) wait.Observe(seconds);
  util::MetricsText out;
  out.Family("wait_seconds", "histogram", "Waits.")
      .HistogramSamples("wait_seconds", {{"q", "x"}}, wait.Read());
  EXPECT_EQ(out.Finish(),
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{q=\"x\",le=\"1\"} 2\n"
            "wait_seconds_bucket{q=\"x\",le=\"10\"} 4\n"
            "wait_seconds_bucket{q=\"x\",le=\"60\"} 5\n"
            "wait_seconds_bucket{q=\"x\",le=\"+Inf\"} 7\n"
            "wait_seconds_sum{q=\"x\"} 1000000132.5\n"
            "wait_seconds_count{q=\"x\"} 7\n");
}

TEST(MetricsTextTest, ValuesAsTheFormatReadsThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},          {-3, "-3"},        {0.1, "0.1"},
      {1799008081.1665173, "1799008081.1665173"},
      {1e300, "1e+300"}, {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Compared as text because NaN equals nothing, itself included, and because 0.1 must not come
  // out as 0.10000000000000001.
  for (const auto& c : cases) EXPECT_EQ(util::FormatMetricValue(c.value), c.text);
}

// Counts from many threads at once lose nothing.
TEST(MetricCountersTest, ConcurrentAddsAllCount) {
  util::ShardedCounters<3> sharded;
  util::CounterArray array(2);
  util::Histogram histogram({1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Eight threads over three counters share out unevenly: 0 and 1 get three threads each, 2
        // gets only threads 2 and 5, hence 20000.
        sharded.Add(static_cast<std::size_t>(t % 3));
        array.Add(1);
        histogram.Observe(0.5);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sharded.value(0), 30000u);  // threads 0, 3, 6
  EXPECT_EQ(sharded.value(1), 30000u);
  EXPECT_EQ(sharded.value(2), 20000u);
  // Index 0 is never added to, so a count here would mean an add reached the wrong counter.
  EXPECT_EQ(array.value(0), 0u);
  EXPECT_EQ(array.value(1), 80000u);
  EXPECT_EQ(histogram.Read().count(), 80000u);
  // Exact equality holds because 0.5 and every partial sum are exact in binary, whatever order the
  // threads add in.
  EXPECT_EQ(histogram.Read().sum, 40000.0);
}

}  // namespace
