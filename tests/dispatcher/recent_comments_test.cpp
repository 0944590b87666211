#include "dispatcher/recent_comments.h"

#include <gtest/gtest.h>

namespace {

using dispatcher::RecentTexts;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RecentTexts::Clock clock() {
    return [this] { return now; };
  }
  // A wall clock that moves with `now`, from `wall_start`.
  std::chrono::system_clock::time_point wall_start =
      std::chrono::system_clock::time_point(std::chrono::hours(500000));
  RecentTexts::WallClock wall() {
    return [this] {
      return wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              now.time_since_epoch());
    };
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

namespace {

// What one process saved, the next one restores: the same texts, for what
// is left of their window counted on the wall clock, so the time between
// the two counts too.
TEST(RecentTextsTest, SavedTextsComeBackForTheRestOfTheirWindow) {
  FakeClock time;
  std::vector<dispatcher::savedText> saved;
  {
    RecentTexts before(std::chrono::minutes(60), 10, time.clock(), time.wall());
    before.Add("old");
    time.now += std::chrono::minutes(40);
    before.Add("new");
    before.Add("old");  // renewed: saved once, at its latest time
    time.now += std::chrono::minutes(10);
    before.Add("newest");
    saved = before.Saved();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved, before.Saved());  // saving twice writes the same
  }
  // Restored 15 minutes after the last was added: "new" and the renewed
  // "old" (added 25 minutes before) have 35 minutes left, "newest" 45.
  FakeClock later;
  later.wall_start = time.wall()() + std::chrono::minutes(15);
  RecentTexts after(std::chrono::minutes(60), 10, later.clock(), later.wall());
  after.Restore(saved);
  EXPECT_EQ(after.Saved(), saved);
  for (const char* text : {"old", "new", "newest"}) EXPECT_TRUE(after.Contains(text)) << text;
  EXPECT_FALSE(after.Contains("other"));
  later.now += std::chrono::minutes(36);
  EXPECT_FALSE(after.Contains("old"));
  EXPECT_FALSE(after.Contains("new"));
  EXPECT_TRUE(after.Contains("newest"));
  later.now += std::chrono::minutes(10);
  EXPECT_EQ(after.size(), 0u);
}

TEST(RecentTextsTest, RestoreSkipsWhatItCannotUse) {
  FakeClock time;
  RecentTexts source(std::chrono::minutes(60), 10, time.clock(), time.wall());
  source.Add("kept");
  const dispatcher::savedText good = source.Saved().at(0);
  const util::Timestamp now = good.At;
  auto at = [&](int64_t seconds_later) {
    util::Timestamp t = now;
    t.unix_seconds += seconds_later;
    return t;
  };
  RecentTexts target(std::chrono::minutes(60), 10, time.clock(), time.wall());
  target.Restore({
      {.Digest = "not hex at all, and not 32 long", .At = now},
      {.Digest = std::string(32, 'g'), .At = now},
      {.Digest = good.Digest.substr(0, 31), .At = now},
      {.Digest = std::string(32, '0'), .At = at(-3601)},  // its hour is over
      {.Digest = std::string(32, '1'), .At = at(400LL * 365 * 24 * 3600)},  // far ahead
      {.Digest = std::string(32, '2'), .At = {}},  // the zero time
  });
  // Only the entry ahead of the clock stays, counted from now.
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target.Saved().at(0).Digest, std::string(32, '1'));
  target.Restore({good});
  EXPECT_TRUE(target.Contains("kept"));
  EXPECT_EQ(target.size(), 2u);
}

}  // namespace
