// The catch-up's record: which listed comments are new, which the relay
// delivered, what the watermark lets it forget, and what the state file
// keeps of it.
#include "dispatcher/catch_up_record.h"

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"

namespace dispatcher_test {
namespace {

using dispatcher::CatchUpRecord;
using dispatcher::listedComment;
using dispatcher::wakeupEvent;
using Listed = CatchUpRecord::Listed;

constexpr int64_t kStart = 1800000000;

util::Timestamp At(int64_t seconds, int32_t nanos = 0) {
  return {.unix_seconds = seconds, .nanos = nanos, .offset_seconds = 3600};
}

wakeupEvent Comment(const std::string& text, int64_t id = 0, const std::string& user = "alice",
                    int64_t issue = 5) {
  return {.Event = "issue_comment", .Repo = "ambrel/orvane", .Issue = issue, .User = user,
          .Comment = text, .CommentID = id};
}

listedComment Listing(int64_t id, int64_t created, const std::string& text,
                      const std::string& user = "alice", int64_t issue = 5) {
  return {.ID = id, .Created = At(created), .Key = dispatcher::CommentKey(Comment(text, 0, user, issue))};
}

// A record whose clock the test sets.
struct ClockedRecord {
  util::Timestamp now = At(kStart);
  CatchUpRecord record{[this] { return now; }};
};

TEST(CatchUpRecordTest, TheFirstStartSetsTheWatermarkAndPassesReadFromItLessTheOverlap) {
  ClockedRecord clocked;
  CatchUpRecord& record = clocked.record;
  EXPECT_TRUE(record.Begin(At(kStart, 700000000)));
  EXPECT_FALSE(record.Begin(At(kStart + 50)));  // a watermark is never reset
  // Never before the first start, at whole seconds as Forgejo's times are.
  EXPECT_EQ(record.ReadFrom().unix_seconds, kStart);
  EXPECT_EQ(record.ReadFrom().nanos, 0);
  record.Advance(At(kStart + 60));
  EXPECT_EQ(record.ReadFrom().unix_seconds, kStart);
  record.Advance(At(kStart + 500));
  EXPECT_EQ(record.ReadFrom().unix_seconds, kStart + 500 - 120);
  record.Advance(At(kStart + 200));  // never backwards
  EXPECT_EQ(record.ReadFrom().unix_seconds, kStart + 380);
}

TEST(CatchUpRecordTest, ADeliveryMeetsOneListedCommentOfItsKeyOrItsIdOnly) {
  ClockedRecord clocked;
  CatchUpRecord& record = clocked.record;
  record.Begin(At(kStart));
  clocked.now = At(kStart + 10, 250000000);
  // Delivered without an id: met by repository, issue, user and text
  // created within the window, once.
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude fix")));
  // With an id: met by that id alone.
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude docs", 900)));
  const struct {
    listedComment listed;
    Listed expected;
  } cases[] = {
      {Listing(801, kStart + 9, "/claude fix", "bob"), Listed::kNew},       // another user
      {Listing(802, kStart + 9, "/claude fix", "alice", 6), Listed::kNew},  // another issue
      {Listing(803, kStart + 10 + 302, "/claude fix"), Listed::kNew},       // outside the window
      {Listing(804, kStart + 9, "/claude fix"), Listed::kDelivered},
      {Listing(805, kStart + 9, "/claude fix"), Listed::kNew},  // the delivery is used up
      {Listing(806, kStart + 9, "/claude docs"), Listed::kNew},  // same text, not its id
      {Listing(900, kStart + 9, "/claude docs, edited"), Listed::kDelivered},
      {Listing(804, kStart + 9, "/claude fix"), Listed::kSeen},  // listed again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record.Peek(c.listed), c.expected) << c.listed.ID;
    EXPECT_EQ(record.Claim(c.listed, false), c.expected) << c.listed.ID;
    EXPECT_EQ(record.Peek(c.listed), Listed::kSeen) << c.listed.ID;
  }
}

TEST(CatchUpRecordTest, ACommentAPassActedOnIsADuplicateWhenTheRelayBringsItLate) {
  ClockedRecord clocked;
  CatchUpRecord& record = clocked.record;
  record.Begin(At(kStart));
  clocked.now = At(kStart + 30);
  EXPECT_EQ(record.Claim(Listing(501, kStart + 20, "/claude fix"), true), Listed::kNew);
  EXPECT_EQ(record.Claim(Listing(502, kStart + 20, "/claude fix"), true), Listed::kNew);
  EXPECT_EQ(record.Claim(Listing(503, kStart + 20, "/claude other"), false), Listed::kNew);
  // Each action meets one delivery: a third copy is a comment of its own.
  EXPECT_FALSE(record.ClaimDelivery(Comment("/claude fix")));
  EXPECT_FALSE(record.ClaimDelivery(Comment("/claude fix")));
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude fix")));
  // By id whatever the text; a passed-over comment's key is not kept.
  EXPECT_FALSE(record.ClaimDelivery(Comment("/claude other", 503)));
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude other")));
  // An action that did not happen leaves the delivery to be acted on.
  EXPECT_EQ(record.Claim(Listing(504, kStart + 25, "/claude refused"), true), Listed::kNew);
  record.Passed(504);
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude refused")));
}

TEST(CatchUpRecordTest, TheWatermarkForgetsOnlyWhatNoLaterPassCanList) {
  ClockedRecord clocked;
  CatchUpRecord& record = clocked.record;
  record.Begin(At(kStart));
  clocked.now = At(kStart + 100);
  EXPECT_TRUE(record.ClaimDelivery(Comment("/claude early")));
  record.Claim(Listing(1, kStart + 100, "a"), false);
  record.Claim(Listing(2, kStart + 400, "b"), false);
  // Read from 380: comment 1 can no longer be listed; the delivery could
  // still meet a comment created up to 300 s before its arrival.
  record.Advance(At(kStart + 500));
  EXPECT_EQ(record.Peek(Listing(1, kStart + 100, "a")), Listed::kNew);
  EXPECT_EQ(record.Peek(Listing(2, kStart + 400, "b")), Listed::kSeen);
  EXPECT_EQ(record.Peek(Listing(3, kStart + 390, "/claude early")), Listed::kDelivered);
  record.Advance(At(kStart + 521));  // reads from 401: 100 + 300 is behind it
  EXPECT_EQ(record.Peek(Listing(3, kStart + 390, "/claude early")), Listed::kNew);
  EXPECT_EQ(record.Saved().Delivered.size(), 0u);
}

TEST(CatchUpRecordTest, SurvivesTheStateFileAndAFileWithoutItStartsAfresh) {
  ClockedRecord clocked;
  CatchUpRecord& record = clocked.record;
  record.Begin(At(kStart));
  clocked.now = At(kStart + 5, 125000000);
  record.ClaimDelivery(Comment("/claude a", 77));
  record.ClaimDelivery(Comment("/claude b"));
  record.Claim(Listing(12, kStart + 8, "/claude c"), true);
  record.Claim(Listing(11, kStart + 3, "plain"), false);
  record.Advance(At(kStart + 8));

  dispatcher::dispatcherState state;
  state.CatchUp = record.Saved();
  util::Result<dispatcher::dispatcherState> read =
      dispatcher::decodeState(dispatcher::encodeState(state));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value().CatchUp, state.CatchUp);
  ASSERT_EQ(state.CatchUp.Seen.size(), 2u);
  EXPECT_EQ(state.CatchUp.Seen[0].ID, 11);  // oldest first
  EXPECT_EQ(util::FormatRFC3339(state.CatchUp.Watermark), "2027-01-15T09:00:08+01:00");

  ClockedRecord again;
  again.now = At(kStart + 9);
  CatchUpRecord& restored = again.record;
  restored.Restore(read.value().CatchUp);
  EXPECT_EQ(restored.Saved(), state.CatchUp);
  EXPECT_FALSE(restored.Begin(At(kStart + 1000)));
  EXPECT_EQ(restored.Peek(Listing(77, kStart + 4, "/claude a, edited")), Listed::kDelivered);
  EXPECT_FALSE(restored.ClaimDelivery(Comment("/claude c")));

  // A file from before the catch-up: nothing of it, and the next start is
  // a first start.
  util::Result<dispatcher::dispatcherState> old =
      dispatcher::decodeState(R"({"slots":{},"queue":null})");
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old.value().CatchUp.Watermark.IsZero());
  EXPECT_EQ(dispatcher::encodeState(old.value()).find("catch_up"), std::string::npos);
  CatchUpRecord fresh;
  fresh.Restore(old.value().CatchUp);
  EXPECT_TRUE(fresh.Begin(At(kStart)));
}

}  // namespace
}  // namespace dispatcher_test
