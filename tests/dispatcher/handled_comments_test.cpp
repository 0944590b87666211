/*
 * Checks that HandledComments admits a command once and refuses its redelivery. Without a comment
 * id the issue and text identify a command, so the same text counts again after another command on
 * that issue; an id identifies it outright. Each test hands over a FakeClock, so the age and
 * capacity limits are met without waiting.
 */
#include "dispatcher/handled_comments.h"

#include <gtest/gtest.h>

namespace {

using dispatcher::HandledComments;
using dispatcher::wakeupEvent;

// The function from clock() reads `now` through `this`, so a FakeClock must outlive the
// HandledComments that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  HandledComments::Clock clock() {
    return [this] { return now; };
  }
};

wakeupEvent Comment(int64_t issue, std::string text, int64_t id = 0) {
  return {.Event = "issue_comment", .Repo = "ambrel/orvane", .Issue = issue, .User = "alice",
          .Comment = std::move(text), .CommentID = id};
}

TEST(HandledCommentsTest, ARepeatCountsOnceAnotherCommandOnTheIssueHasBeenActedOn) {
  FakeClock time;
  HandledComments handled(std::chrono::minutes(5), 100, time.clock());
  const wakeupEvent fix = Comment(1, "/claude fix A");
  const wakeupEvent stop = Comment(1, "/claude stop");
  EXPECT_TRUE(handled.Admit(fix));
  EXPECT_FALSE(handled.Admit(fix));  // redelivered
  EXPECT_TRUE(handled.Admit(Comment(2, "/claude stop")));  // other issues are apart
  EXPECT_TRUE(handled.Admit(stop));
  EXPECT_FALSE(handled.Admit(stop));
  EXPECT_TRUE(handled.Admit(fix));  // asked again after the stop
  EXPECT_TRUE(handled.Admit(stop));
  // The window still ends a memory.
  time.now += std::chrono::minutes(5);
  // Exactly five minutes after the last admission already lies outside the window.
  EXPECT_TRUE(handled.Admit(stop));
  // Forgotten when not acted on after all.
  handled.Forget(stop);
  EXPECT_TRUE(handled.Admit(stop));
}

TEST(HandledCommentsTest, ACommentIdIsTheKeyWhenGiven) {
  FakeClock time;
  HandledComments handled(std::chrono::minutes(5), 100, time.clock());
  EXPECT_TRUE(handled.Admit(Comment(1, "/claude stop", 10)));
  EXPECT_TRUE(handled.Admit(Comment(1, "/claude stop", 11)));  // same words, new comment
  EXPECT_TRUE(handled.Admit(Comment(1, "/claude go", 12)));
  // Two other commands came in between, yet id 10 is still known.
  EXPECT_FALSE(handled.Admit(Comment(1, "/claude stop", 10)));  // an old one redelivered
  handled.Forget(Comment(1, "/claude go", 12));
  EXPECT_TRUE(handled.Admit(Comment(1, "/claude go", 12)));
}

TEST(HandledCommentsTest, StaysBounded) {
  FakeClock time;
  HandledComments handled(std::chrono::minutes(5), 10, time.clock());
  for (int64_t issue = 1; issue <= 11; ++issue) {
    EXPECT_TRUE(handled.Admit(Comment(issue, "/claude go")));
    // Eleven seconds stay well within five minutes, so it is the limit of 10 that drops issue 1.
    time.now += std::chrono::seconds(1);
  }
  EXPECT_TRUE(handled.Admit(Comment(1, "/claude go")));  // the oldest made room
  EXPECT_FALSE(handled.Admit(Comment(11, "/claude go")));
}

}  // namespace
