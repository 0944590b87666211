// What the process reads about itself from /proc.
#include "util/process_metrics.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace {

TEST(ProcessMetricsTest, ReadsThisProcess) {
  const util::ProcessStats before = util::ReadProcessStats();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const util::ProcessStats after = util::ReadProcessStats();
  close(fds[0]);
  close(fds[1]);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(before.start_time_seconds.has_value());
  // This test program started a moment ago (boot time is whole seconds).
  EXPECT_LE(*before.start_time_seconds, now + 1);
  EXPECT_GE(*before.start_time_seconds, now - 600);
  ASSERT_TRUE(before.open_fds && after.open_fds);
  EXPECT_EQ(*after.open_fds, *before.open_fds + 2);
  ASSERT_TRUE(before.resident_bytes.has_value());
  EXPECT_GT(*before.resident_bytes, 100u << 10);
  ASSERT_TRUE(before.virtual_bytes.has_value());
  EXPECT_GE(*before.virtual_bytes, *before.resident_bytes);
  EXPECT_TRUE(before.cpu_seconds.has_value());

  util::MetricsText out;
  util::WriteProcessMetrics(out, before);
  const std::string text = out.Finish();
  for (const char* family : {"process_start_time_seconds", "process_resident_memory_bytes",
                             "process_open_fds", "process_cpu_seconds_total"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  // Parts that could not be read are left out, family and all.
  util::MetricsText none;
  util::WriteProcessMetrics(none, util::ProcessStats{});
  EXPECT_EQ(none.Finish(), "");
}

}  // namespace
