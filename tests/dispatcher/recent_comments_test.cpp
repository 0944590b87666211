/*
 * Checks a memory of texts that is bounded by both time and number, and the keys built for events
 * and posted comments. A text is remembered for a fixed window; AddIfNew refuses a repeat without
 * extending it, while Add starts the window again. The time tests move a clock by hand, so they
 * need no waiting and can hit the end of a window exactly.
 */
#include "dispatcher/recent_comments.h"

#include <gtest/gtest.h>

namespace {

using dispatcher::RecentTexts;

// The returned function reads this object through its pointer, so the clock must outlive the
// memory that uses it; the tests declare it first.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RecentTexts::Clock clock() {
    return [this] { return now; };
  }
};

TEST(RecentTextsTest, ForgetsATextWhenItsWindowEnds) {
  FakeClock time;
  RecentTexts recent(std::chrono::minutes(5), 10, time.clock());
  EXPECT_TRUE(recent.AddIfNew("a"));
  EXPECT_FALSE(recent.AddIfNew("a"));
  time.now += std::chrono::seconds(299);
  EXPECT_FALSE(recent.AddIfNew("a"));  // a refused repeat does not renew it
  EXPECT_TRUE(recent.Contains("a"));
  // 299 + 1 seconds is exactly the five minutes, and the text is already gone at that instant.
  time.now += std::chrono::seconds(1);
  EXPECT_FALSE(recent.Contains("a"));
  EXPECT_TRUE(recent.AddIfNew("a"));
}

TEST(RecentTextsTest, AddRenewsAText) {
  FakeClock time;
  RecentTexts recent(std::chrono::minutes(60), 10, time.clock());
  recent.Add("ack");
  time.now += std::chrono::minutes(50);
  recent.Add("ack");
  time.now += std::chrono::minutes(50);
  // 100 minutes after the first Add but only 50 after the second, so only the renewal keeps it
  // within its 60.
  EXPECT_TRUE(recent.Contains("ack"));
  EXPECT_EQ(recent.size(), 1u);
  time.now += std::chrono::minutes(10);
  EXPECT_FALSE(recent.Contains("ack"));
}

// Both of the dispatcher's memories have this shape: at most the capacity,
// the oldest going first.
TEST(RecentTextsTest, HoldsAtMostItsCapacityDroppingTheOldest) {
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew);
    RecentTexts recent(std::chrono::hours(1), dispatcher::kRecentCommentsCapacity);
    const std::size_t n = dispatcher::kRecentCommentsCapacity;
    // Runs to n inclusive, which adds n + 1 texts and pushes out just "comment 0".
    for (std::size_t i = 0; i <= n; ++i) {
      const std::string text = "comment " + std::to_string(i);
      if (renew) {
        recent.Add(text);
      } else {
        EXPECT_TRUE(recent.AddIfNew(text));
      }
    }
    EXPECT_EQ(recent.size(), n);
    EXPECT_FALSE(recent.Contains("comment 0"));
    EXPECT_TRUE(recent.Contains("comment 1"));
    EXPECT_TRUE(recent.Contains("comment " + std::to_string(n)));
  }
}

TEST(RecentTextsTest, KeysKeepTheirFieldsApart) {
  using dispatcher::HandledKey;
  using dispatcher::wakeupEvent;
  const wakeupEvent base{.Repo = "o/r", .Issue = 1, .User = "ab", .Comment = "c"};
  const wakeupEvent shifted{.Repo = "o/r", .Issue = 1, .User = "a", .Comment = "bc"};
  // Plain joining would turn both "ab" + "c" and "a" + "bc" into "abc" and make two different
  // events look the same.
  EXPECT_NE(HandledKey(base), HandledKey(shifted));
  wakeupEvent other_issue = base;
  other_issue.Issue = 11;
  EXPECT_NE(HandledKey(base), HandledKey(other_issue));
  EXPECT_EQ(HandledKey(base), HandledKey(wakeupEvent(base)));
  EXPECT_NE(dispatcher::PostedKey("o/r", 1, "x"), dispatcher::PostedKey("o/r", 11, "x"));
}

}  // namespace
