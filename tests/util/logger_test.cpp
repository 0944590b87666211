/*
 * Checks the text of a log line and how Logger delivers lines to a descriptor. The format tests
 * call FormatLogLine with one fixed time under a chosen TZ, which the fixture puts back
 * afterwards. The delivery tests give Logger the write end of a pipe and split what a reader
 * thread collects into lines. In both of them the logger goes first, then the write end is closed,
 * then the reader is joined.
 */
#include "util/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_tz_.c_str(), 1);
    }
    // The C library keeps the zone it last parsed, so a changed TZ is sure to count only after
    // tzset.
    tzset();
  }
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string saved_tz_;
};

TEST_F(LoggerTest, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  UseZone("UTC0");
  // 2026-03-04 05:06:07 UTC: every field needs its leading zero.
  const std::time_t when = 1772600767;
  EXPECT_EQ(FormatLogLine(when, "dispatcher: hello"),
            "2026/03/04 05:06:07 dispatcher: hello\n");
  EXPECT_EQ(FormatLogLine(when, "ends\n"), "2026/03/04 05:06:07 ends\n");
  EXPECT_EQ(FormatLogLine(when, ""), "2026/03/04 05:06:07 \n");

  // POSIX zone strings count westward, so -5:30 lies east of UTC: 05:06:07 plus 5:30 gives
  // 10:36:07.
  UseZone("XST-5:30");  // local time, not UTC
  EXPECT_EQ(FormatLogLine(when, "x"), "2026/03/04 10:36:07 x\n");
}

TEST_F(LoggerTest, OutsideTextInAMessageStaysOnItsLine) {
  UseZone("UTC0");
  const std::time_t when = 1772600767;
  EXPECT_EQ(FormatLogLine(when, "dispatcher: repo=a\n2026/03/04 05:06:07 dispatcher: forged"),
            "2026/03/04 05:06:07 dispatcher: repo=a\\n2026/03/04 05:06:07 dispatcher: forged\n");
  // Only the line feeds at the very end are kept; the carriage return before them is escaped like
  // a control character inside the text.
  EXPECT_EQ(FormatLogLine(when, "title=\x1b[31mred\u0085\r\n"),
            "2026/03/04 05:06:07 title=\\x1b[31mred\\u0085\\r\n");
  // Line feeds that end the message close it, as they always did.
  EXPECT_EQ(FormatLogLine(when, "two\n\n"), "2026/03/04 05:06:07 two\n\n");
  EXPECT_EQ(FormatLogLine(when, "\n"), "2026/03/04 05:06:07 \n");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // The reader must run alongside the writers: 800 lines of 142 bytes make 113600, more than the
  // 65536 a Linux pipe holds by default, and the writers would block for good.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) {
          logger.Log("dispatcher: thread " + std::to_string(t) + " " +
                     std::string(100, static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  // The reader's loop ends only when read returns 0, which takes a closed write end; joining first
  // would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::size_t lines = 0;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    // 20 is "2026/03/04 05:06:07 " with its space, 21 is "dispatcher: thread 0 " with a one-digit
    // thread number.
    ASSERT_EQ(line.size(), 20u + 21u + 100u) << line;  // time, text, filler
    const char filler = line.back();
    // Each thread fills with its own letter, so two lines mixed together show up as a mixed filler
    // even when the length happens to fit.
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, filler));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// A queued logger on an output nobody reads: callers go on at once (the
// first waits its moment), lines beyond the queue are dropped and counted,
// and once the output is read again everything queued arrives, followed by
// one warning with the count.
TEST_F(LoggerTest, QueuedLinesDropInsteadOfBlockingAndTheGapIsReported) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a pipe this small, pipe and queue hold about 20480 bytes, near 690 lines of some 30
  // bytes. That is why over 9000 of the 10000 events must drop and why fewer than 1000 lines may
  // arrive.
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string received;
  std::thread reader;
  {
    Logger logger(fds[1], Logger::Mode::kQueued, /*max_queued_bytes=*/16 * 1024);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) logger.Log("event " + std::to_string(i));
    // Generous: blocking on the pipe would never end at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Nobody reads yet, so the queue cannot empty and Flush has to give up at its deadline.
    EXPECT_FALSE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    const std::uint64_t dropped = logger.dropped();
    EXPECT_GT(dropped, 9000u);

    reader = std::thread([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    EXPECT_TRUE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // A line after the gap is written as usual.
    logger.Log("after");
    EXPECT_TRUE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // The count is a running total: it neither resets once the warning is out nor grows for a line
    // that found room.
    EXPECT_EQ(logger.dropped(), dropped);
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::size_t lines = 0, warnings = 0;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Skips the 20 characters of time, leaving the message without its line feed.
    const std::string line = received.substr(start + 20, end - start - 20);
    if (line.starts_with("warning: standard error was not read; ")) {
      ++warnings;
      EXPECT_TRUE(line.ends_with(" log lines were dropped")) << line;
    } else {
      ++lines;
    }
    start = end + 1;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_GT(lines, 100u);
  EXPECT_LT(lines, 1000u);
  EXPECT_TRUE(received.ends_with(" after\n")) << received.substr(received.size() - 200);
}

}  // namespace
}  // namespace util
