// A dispatcher killed at any moment while it saves leaves a state file that
// parses and is one complete earlier state.
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

TEST(CrashSafety, KilledWhileSavingLeavesACompleteEarlierState) {
  test_support::TempDir dir;
  const std::string state_file = dir.path() + "/state.json";
  const std::string port = std::to_string(test_support::UnusedPort());
  std::minstd_rand random(12345);
  int64_t largest = 0;
  for (int round = 0; round < 40; ++round) {
    test_support::ChildProcess child({SAVE_LOOP_BINARY, state_file, port});
    for (int i = 0; i < 2000 && !Exists(state_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    child.Signal(SIGKILL);
    ASSERT_EQ(child.Wait(), -1);

    const std::string text = test_support::ReadFile(state_file);
    auto state = dispatcher::decodeState(text);
    ASSERT_TRUE(state.ok()) << "round " << round << ": " << state.error().message() << "\n" << text;
    // The file is the text of one state: a prefix of the requests, whole.
    EXPECT_EQ(dispatcher::encodeState(state.value()), text);
    ASSERT_EQ(state.value().Slots.size(), 2u);
    const auto& queue = state.value().Queue;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      ASSERT_EQ(queue[i].Evt.Issue, static_cast<int64_t>(i + 1));
      ASSERT_EQ(queue[i].Intent, "number " + std::to_string(i + 1));
    }
    // A restart begins again from an empty queue; later rounds overwrite.
    largest = std::max<int64_t>(largest, static_cast<int64_t>(queue.size()));
  }
  EXPECT_GT(largest, 1);  // the loop did save more than once
}

}  // namespace
