#include "agent/wakeup_log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

// Reads everything from `fd` until its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  return text;
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseWriteEnd();
    close(fds[0]);
  }
  void CloseWriteEnd() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(WakeupLogWriterTest, WritesWholeLinesInOrder) {
  Pipe out, err;
  {
    WakeupLogWriter writer(out.fds[1], err.fds[1]);
    for (const char* line : {"WAKEUP 1\n", "WAKEUP 2\nstill 2\n", "WAKEUP 3\n"}) {
      writer.Write(line);
    }
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(writer.dropped(), 0u);
  }
  out.CloseWriteEnd();
  err.CloseWriteEnd();
  EXPECT_EQ(ReadAll(out.fds[0]), "WAKEUP 1\nWAKEUP 2\nstill 2\nWAKEUP 3\n");
  EXPECT_EQ(ReadAll(err.fds[0]), "");
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A listener that never logs keeps no writer thread; the first line starts
// it, and lines given in parts under the writer's lock come out as one.
TEST(WakeupLogWriterTest, StartsItsThreadWithTheFirstLine) {
  Pipe out, err;
  const std::size_t before = ThreadCount();
  {
    WakeupLogWriter writer(out.fds[1], err.fds[1]);
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    bool wake;
    {
      util::MutexLock lock(writer.mutex());
      wake = writer.WriteLocked({"WAKEUP ", "{\"n\":1}", "\n"});
    }
    if (wake) writer.Wake();
    EXPECT_EQ(ThreadCount(), before + 1);
    writer.Write("WAKEUP 2\n");
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  EXPECT_EQ(ThreadCount(), before);
  out.CloseWriteEnd();
  EXPECT_EQ(ReadAll(out.fds[0]), "WAKEUP {\"n\":1}\nWAKEUP 2\n");
}

// Warnings go to the error descriptor from the writer's thread.
TEST(WakeupLogWriterTest, WarningsGoToTheErrorDescriptor) {
  Pipe out, err;
  {
    WakeupLogWriter writer(out.fds[1], err.fds[1]);
    writer.Warn("warning: 1 so far\n");
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    writer.Write("WAKEUP 1\n");
    EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  out.CloseWriteEnd();
  err.CloseWriteEnd();
  EXPECT_EQ(ReadAll(out.fds[0]), "WAKEUP 1\n");
  EXPECT_EQ(ReadAll(err.fds[0]), "warning: 1 so far\n");
}

// Nobody reads the output for a while: the queue fills up to its bound,
// later lines are left out and counted, and nothing waits for the reader.
// What is written is whole lines in their order.
TEST(WakeupLogWriterTest, StalledOutputFillsTheQueueThenDrops) {
  Pipe out, err;
  const std::string filler(30000, 'x');
  std::string seen;
  WakeupLogWriter writer(out.fds[1], err.fds[1], 200000);
  for (int i = 10; i < 50; ++i) writer.Write(std::to_string(i) + filler + "\n");
  const std::uint64_t dropped = writer.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_FALSE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  std::thread reader([&] { seen = ReadAll(out.fds[0]); });
  EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // The next line taken after drops carries the report with it.
  writer.Write("last\n");
  EXPECT_TRUE(writer.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  out.CloseWriteEnd();
  reader.join();
  err.CloseWriteEnd();

  std::size_t written = 0;
  int previous = 0;
  std::size_t pos = 0;
  while (pos < seen.size() && seen.compare(pos, 5, "last\n") != 0) {
    const int index = std::stoi(seen.substr(pos, 2));
    EXPECT_GT(index, previous);
    EXPECT_EQ(seen.substr(pos + 2, filler.size() + 1), filler + "\n");
    previous = index;
    pos += 2 + filler.size() + 1;
    ++written;
  }
  EXPECT_EQ(seen.substr(pos), "last\n");
  EXPECT_EQ(written + dropped, 40u);
  const std::string report = ReadAll(err.fds[0]);
  const std::string final_report =
      "warning: WAKEUP log not keeping up: " + std::to_string(dropped) + " lines (" +
      std::to_string(dropped * (filler.size() + 3)) +
      " bytes) left out of it so far; /pending still holds them\n";
  ASSERT_GE(report.size(), final_report.size());
  EXPECT_EQ(report.substr(report.size() - final_report.size()), final_report);
}

// After a quiet spell the writer gives its buffers back once, after what
// was queued is written; sleeping on, it does not call again until it has
// written more.
TEST(WakeupLogWriterTest, ReleasesOnceAfterEachQuietSpell) {
  Pipe out, err;
  std::atomic<int> releases{0};
  std::atomic<bool> written_first{false};
  {
    WakeupLogWriter writer(out.fds[1], err.fds[1], kMaxQueuedLogBytes,
                           std::chrono::milliseconds(20));
    writer.SetRelease([&] {
      // The line went out before the release: the pipe holds it.
      pollfd readable{.fd = out.fds[0], .events = POLLIN, .revents = 0};
      if (poll(&readable, 1, 0) == 1) written_first = true;
      ++releases;
    });
    auto wait_for_releases = [&](int n) {
      for (int i = 0; i < 1000 && releases.load() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return releases.load();
    };
    EXPECT_EQ(releases.load(), 0);  // nothing written, no thread
    writer.Write("WAKEUP 1\n");
    EXPECT_EQ(wait_for_releases(1), 1);
    EXPECT_TRUE(written_first.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten quiet spells
    EXPECT_EQ(releases.load(), 1);
    writer.Write("WAKEUP 2\n");
    EXPECT_EQ(wait_for_releases(2), 2);
    writer.SetRelease(nullptr);
  }
  out.CloseWriteEnd();
  EXPECT_EQ(ReadAll(out.fds[0]), "WAKEUP 1\nWAKEUP 2\n");
}

}  // namespace
}  // namespace agent
