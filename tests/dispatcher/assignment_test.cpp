// Where a /claude request ends up, and what the issue and the log are told.
#include <gtest/gtest.h>

#include "dispatcher/request_bounds.h"
#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {

using dispatcher::wakeupEvent;

// The body sent to a slot has its keys in alphabetical order and its event is "dispatch", whatever
// event brought the request in. Comment, Branch and Status are filled in here to show that they
// stay out of it.
TEST_F(DispatcherTest, DispatchMessageIsByteExact) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue({.Event = "issue_comment",
                    .Repo = "ambrel/orvane",
                    .Issue = 150,
                    .Title = "Flaky login test",
                    .User = "someone",
                    .Comment = "/claude fix the flaky test",
                    .Branch = "b",
                    .Status = "s"},
                   "fix the flaky test");
  EXPECT_EQ(slot.messages(),
              List(R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch",)"
                          R"("intent":"fix the flaky test","issue":150,"repo":"ambrel/orvane",)"
                          R"("title":"Flaky login test","user":"someone"})"));
  // The wakeup is the last request recorded, since the slot's /healthz is checked before any work
  // is posted to it.
  const auto wakeup = slot.peer().requests().back();
  EXPECT_EQ(wakeup.method, "POST");
  EXPECT_EQ(wakeup.Header("Content-Type"), "application/json");

  // Empty title and user are still sent; issue 0 too; <>& are escaped.
  FakeSlot other("slot-2");
  auto d2 = Make({other.config()}, false);
  d2->dispatchIssue({.Event = "issue_comment", .Repo = "a/b"}, "x <y> & z");
  EXPECT_EQ(other.messages(),
              List(R"({"dispatcher_url":"http://192.0.2.10:18081","event":"dispatch",)"
                          R"("intent":"x \u003cy\u003e \u0026 z","issue":0,"repo":"a/b",)"
                          R"("title":"","user":""})"));
}

// Follows one request through all it touches: the message to the slot, the slot's record, the log
// line, the comment on the issue and the state file.
TEST_F(DispatcherTest, AssignsToAFreeSlotAndAcknowledges) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  const wakeupEvent event = CommentEvent(150);
  d->dispatchIssue(event, "fix it");

  EXPECT_EQ(slot.messages(), List(DispatchMessage(event, "fix it")));
  const auto slots = d->SnapshotSlots();
  EXPECT_EQ(slots[0].Status, "busy");
  EXPECT_EQ(slots[0].AssignedIssue, 150);
  EXPECT_EQ(slots[0].AssignedRepo, kRepo);
  // The time of assignment is set here; a follow-up must later leave it alone.
  EXPECT_FALSE(slots[0].AssignedAt.IsZero());
  EXPECT_EQ(log_.lines(), List("dispatcher: assigned issue=150 repo=ambrel/orvane to slot=slot-1"));
  EXPECT_EQ(commenter_.comments(),
              List(PostedComment{kRepo, 150, "Picked up by **slot-1** \u2014 I'll get started on: fix it"}));
  EXPECT_NE(stateText().find("\"assigned_issue\": 150"), std::string::npos);
}

// An issue that already has a slot sticks to it: its next request goes there even while another
// slot is free.
TEST_F(DispatcherTest, FollowUpGoesToTheBusySlotAndKeepsItsTime) {
  FakeSlot first("slot-1");
  FakeSlot second("slot-2");
  auto d = Make({first.config(), second.config()});
  d->dispatchIssue(CommentEvent(7), "start");
  const auto before = d->SnapshotSlots();
  // Either free slot may have been chosen for the first request, so the roles are read from the
  // snapshot and not assumed.
  FakeSlot& busy = before[0].Status == "busy" ? first : second;
  FakeSlot& idle = before[0].Status == "busy" ? second : first;
  const std::string busy_name = before[0].Status == "busy" ? "slot-1" : "slot-2";

  d->dispatchIssue(CommentEvent(7, "/claude more"), "more please");
  EXPECT_EQ(busy.messages().size(), 2u);
  // The expected message is built from the default comment text although the event carried
  // "/claude more"; the comment is not part of the message, so the two are equal.
  EXPECT_EQ(busy.messages()[1], DispatchMessage(CommentEvent(7), "more please"));
  EXPECT_TRUE(idle.messages().empty());
  const auto after = d->SnapshotSlots();
  // Checked for both slots: the busy one keeps its original time and the idle one stays
  // unassigned.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].AssignedAt, before[i].AssignedAt);
  EXPECT_EQ(log_.lines().back(), "dispatcher: routed follow-up for issue=7 repo=ambrel/orvane to existing slot=" + busy_name);
  EXPECT_EQ(commenter_.comments().back().body, "**" + busy_name + "** received your follow-up: more please");
}

// A follow-up whose slot fails is neither dropped nor given to another slot. It waits for that
// slot, and the next follow-up that gets through takes the waiting ones with it, oldest first.
TEST_F(DispatcherTest, FollowUpToAnUnreachableSlotWaitsAndIsDeliveredInOrder) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "start");
  const std::size_t comments = commenter_.comments().size();

  // The reply's surrounding blanks and newline are trimmed before it is put in the log line, which
  // ends in plain "boom".
  slot.peer().SetReply("/wakeup", 500, " boom \n");
  d->dispatchIssue(CommentEvent(7), "again");
  d->dispatchIssue(CommentEvent(7), "and more");
  EXPECT_EQ(log_.lines().back(), "dispatcher: sticky slot slot-1 unreachable: slot returned HTTP 500: boom");
  const PostedComment told{kRepo, 7, "**slot-1** did not answer; your follow-up will be delivered when it does."};
  // Each delayed follow-up gets its own notice, so two requests give two equal comments.
  EXPECT_EQ(Since(commenter_.comments(), comments), List(told, told));
  // Kept in the file, so that a restart delivers them too.
  EXPECT_NE(stateText().find("\"follow_ups\": {\n    \"slot-1\": [\n"), std::string::npos) << stateText();
  // Waiting follow-ups are kept apart from the queue of unassigned work, and the failure does not
  // free the slot.
  EXPECT_TRUE(d->SnapshotQueue().empty());
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "busy");

  // The slot answers again: the next follow-up goes after the waiting
  // ones, each once.
  slot.peer().SetReply("/wakeup", 200, "");
  // Taken after the failed tries, so that the comparison below covers only what is sent once the
  // slot answers again.
  const std::size_t posts = slot.messages().size();
  d->dispatchIssue(CommentEvent(7), "last");
  EXPECT_EQ(Since(slot.messages(), posts), List(DispatchMessage(CommentEvent(7), "again"),
                            DispatchMessage(CommentEvent(7), "and more"),
                            DispatchMessage(CommentEvent(7), "last")));
  // Skips the two notices of the delay. Every delivered follow-up is then acknowledged separately,
  // in the order of delivery.
  EXPECT_EQ(Since(commenter_.comments(), comments + 2),
            List(PostedComment{kRepo, 7, "**slot-1** received your follow-up: again"},
                 PostedComment{kRepo, 7, "**slot-1** received your follow-up: and more"},
                 PostedComment{kRepo, 7, "**slot-1** received your follow-up: last"}));
  // With nothing left waiting the key is gone from the state file, so a restart has nothing to
  // send a second time.
  EXPECT_EQ(stateText().find("follow_ups"), std::string::npos);
}

// A free slot can fail at two points: its /healthz may name another slot, or it may refuse the
// wakeup itself. Work is queued only after every free slot has failed in one of these ways.
TEST_F(DispatcherTest, QueuesWhenEveryFreeSlotFails) {
  FakeSlot busy("slot-1");
  FakeSlot wrong_name("slot-2");
  wrong_name.peer().SetReply("/healthz", 200, R"({"slot":"slot-9"})");
  FakeSlot refuses("slot-3");
  refuses.peer().SetReply("/wakeup", 503, "busy");
  auto d = Make({busy.config(), wrong_name.config(), refuses.config()});
  // Make slot-1 busy first: only it passes both checks.
  d->dispatchIssue(CommentEvent(1), "one");
  ASSERT_EQ(busy.messages().size(), 1u);

  // Slot-1 is taken by issue 1, so this request can only try slot-2 and slot-3, and both fail.
  d->dispatchIssue(CommentEvent(2), "two");
  // A slot with the wrong name is passed over before any wakeup is posted, so it receives no
  // message at all.
  EXPECT_TRUE(wrong_name.messages().empty());
  EXPECT_EQ(busy.messages().size(), 1u);
  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(dispatcher::queuedWork{CommentEvent(2), "two"}));
  // The two failures are searched for anywhere in the log, which keeps the test free of the order
  // in which slots are tried; only the queueing line must come last.
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: slot slot-2 identity check failed: identity mismatch: expected \"slot-2\", got \"slot-9\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: slot slot-3 unreachable: slot returned HTTP 503: busy"),
            lines.end());
  EXPECT_EQ(lines.back(), "dispatcher: queued issue=2 repo=ambrel/orvane (queue len=1)");
  EXPECT_EQ(commenter_.comments().back(),
            (PostedComment{kRepo, 2,
                           "All slots are currently busy \u2014 your request has been queued and will be "
                           "picked up when one becomes available."}));
}

// A queued issue has one entry. A newer request replaces its event, title included, and its
// intent, but keeps its position: issue 5 stays ahead of issue 6.
TEST_F(DispatcherTest, SecondRequestForAQueuedIssueUpdatesItInPlace) {
  auto d = Make({DownSlot("slot-1")});
  d->dispatchIssue(CommentEvent(5), "first");
  d->dispatchIssue(CommentEvent(6), "other");
  wakeupEvent newer = CommentEvent(5, "/claude second");
  newer.Title = "Renamed";
  d->dispatchIssue(newer, "second");

  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(dispatcher::queuedWork{newer, "second"},
                                              dispatcher::queuedWork{CommentEvent(6), "other"}));
  EXPECT_EQ(log_.lines().back(), "dispatcher: updated queued intent for issue=5 repo=ambrel/orvane");
  EXPECT_EQ(commenter_.comments().back().body,
            "Your request is already queued \u2014 updated the intent to: second");
}

TEST_F(DispatcherTest, AFullQueueTurnsNewRequestsAwayAndSaysSo) {
  auto d = Make({DownSlot("slot-1")}, /*persist=*/false);
  // Fills the queue to exactly its limit of 1000 entries; the one slot is down, so nothing leaves
  // it.
  for (int64_t issue = 1; issue <= 1000; ++issue) d->dispatchIssue(CommentEvent(issue), "wait");
  ASSERT_EQ(d->SnapshotQueue().size(), 1000u);
  EXPECT_EQ(log_.lines().back(), "dispatcher: queued issue=1000 repo=ambrel/orvane (queue len=1000)");

  d->dispatchIssue(CommentEvent(1001), "one too many");
  EXPECT_EQ(d->SnapshotQueue().size(), 1000u);
  // The last entry is still issue 1000: the request turned away neither joined the queue nor
  // pushed another out.
  EXPECT_EQ(Untimed(d->SnapshotQueue()).back(), (dispatcher::queuedWork{CommentEvent(1000), "wait"}));
  EXPECT_EQ(log_.lines().back(),
            "dispatcher: queue full, not queued issue=1001 repo=ambrel/orvane (queue len=1000)");
  EXPECT_EQ(commenter_.comments().back(),
            (PostedComment{kRepo, 1001,
                           "All slots are currently busy and the queue is full \u2014 your request "
                           "has not been queued; please ask again later."}));

  // An issue already waiting is still updated in place.
  d->dispatchIssue(CommentEvent(7), "newer");
  // Issues were queued from 1 upwards, so issue 7 sits at index 6 and has not moved.
  EXPECT_EQ(Untimed(d->SnapshotQueue())[6], (dispatcher::queuedWork{CommentEvent(7), "newer"}));
  EXPECT_EQ(log_.lines().back(), "dispatcher: updated queued intent for issue=7 repo=ambrel/orvane");
}

// Issue and repository together decide whether a request is a follow-up. If the comparison ignored
// case, the second request would reach slot-1 as a follow-up and the queue would stay empty.
TEST_F(DispatcherTest, RepositoriesCompareExactly) {
  FakeSlot first("slot-1");
  auto d = Make({first.config(), DownSlot("slot-2")});
  d->dispatchIssue(CommentEvent(7), "start");
  ASSERT_EQ(first.messages().size(), 1u);
  // Same issue, repository differing in case: a new request, so queued.
  d->dispatchIssue(CommentEvent(7, "/claude x", "Ambrel/orvane"), "x");
  EXPECT_EQ(first.messages().size(), 1u);
  EXPECT_EQ(d->SnapshotQueue().size(), 1u);
}

TEST_F(DispatcherTest, QueuedIssueMeetingAFreeSlotIsHandedOutOnceWithTheNewIntent) {
  FakeSlot slot("slot-1");
  // The failing health check keeps the slot from being given work, so the first request has to
  // wait in the queue.
  slot.peer().SetReply("/healthz", 500, "");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(5), "first");
  slot.peer().SetReply("/healthz", 200, "");
  d->dispatchIssue(CommentEvent(5), "second");
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "busy");
  // One entry per issue: the waiting one took the new intent and went out.
  EXPECT_TRUE(d->SnapshotQueue().empty());
  // Exactly one message goes out: "first" was overwritten in the queue and never reaches the slot.
  EXPECT_EQ(slot.messages(), List(DispatchMessage(CommentEvent(5), "second")));
}

// Walks through the four outcomes with a commenter that always fails: assigned, follow-up, queued
// and updated. With a single slot, issue 3 occupies it and issue 4 has to queue. Each outcome is
// logged before its comment is tried, and each failure line names the kind of comment that was
// lost.
TEST_F(DispatcherTest, FailedCommentIsLoggedAndTheOutcomeStands) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  commenter_.FailWith("Forgejo returned HTTP 403: nope");
  d->dispatchIssue(CommentEvent(3), "go");
  d->dispatchIssue(CommentEvent(3), "more");
  d->dispatchIssue(CommentEvent(4), "queued");
  d->dispatchIssue(CommentEvent(4), "updated");
  const auto lines = log_.lines();
  EXPECT_EQ(lines, List("dispatcher: assigned issue=3 repo=ambrel/orvane to slot=slot-1",
                                 "dispatcher: post ack comment failed: Forgejo returned HTTP 403: nope",
                                 "dispatcher: routed follow-up for issue=3 repo=ambrel/orvane to existing slot=slot-1",
                                 "dispatcher: post follow-up ack comment failed: Forgejo returned HTTP 403: nope",
                                 "dispatcher: queued issue=4 repo=ambrel/orvane (queue len=1)",
                                 "dispatcher: post queued-ack comment failed: Forgejo returned HTTP 403: nope",
                                 "dispatcher: updated queued intent for issue=4 repo=ambrel/orvane",
                                 "dispatcher: post queue-update-ack comment failed: Forgejo returned HTTP 403: nope"));
  EXPECT_EQ(d->SnapshotSlots()[0].AssignedIssue, 3);
}

TEST_F(DispatcherTest, LogLinesCarryTheLocalDateAndTime) {
  auto d = Make({DownSlot("slot-1")}, false);
  d->dispatchIssue(CommentEvent(1), "x");
  const std::string text = log_.text();
  // Guards the indexing below: the date and time take 19 characters, 0 to 18, so the text after
  // them begins at index 19.
  ASSERT_GE(text.size(), 20u);
  // "YYYY/MM/DD HH:MM:SS dispatcher: ..."
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(text[i], '/');
  EXPECT_EQ(text[10], ' ');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':');
  EXPECT_EQ(text.substr(19, 13), " dispatcher: ");
}

}  // namespace
}  // namespace dispatcher_test

namespace dispatcher_test {
namespace {

// The bound counts bytes, but a cut never splits a UTF-8 character, so the result can be a byte
// shorter than the bound.
TEST(RequestBoundsTest, IntentsAreCutAtACharacterBoundary) {
  const std::size_t max = dispatcher::kMaxIntentBytes;
  // Starts as true so that the next call has to clear it; an intent of exactly the maximum length
  // is not cut.
  bool cut = true;
  EXPECT_EQ(dispatcher::BoundIntent(std::string(max, 'a'), &cut), std::string(max, 'a'));
  EXPECT_FALSE(cut);
  EXPECT_EQ(dispatcher::BoundIntent(std::string(max + 1, 'a'), &cut), std::string(max, 'a'));
  EXPECT_TRUE(cut);
  // "é" is two bytes: one that would be split is left out whole.
  std::string accents;
  while (accents.size() < max + 10) accents += "\xc3\xa9";
  // The leading "x" moves every two-byte character to an odd offset. With a bound of 4, bytes 3
  // and 4 would be one character, so the cut falls back to 3, which is the max - 1 expected below.
  const std::string odd = "x" + accents;
  EXPECT_EQ(dispatcher::BoundIntent(odd, &cut), odd.substr(0, max - 1));
  EXPECT_TRUE(cut);
  // Without the "x" the characters start at even offsets, so the bound falls between two of them
  // and all of its bytes are used.
  EXPECT_EQ(dispatcher::BoundIntent(accents, &cut), accents.substr(0, max));
}

// A longer intent is cut wherever it goes and every acknowledgement says
// so; one within the bound reads as before.
TEST_F(DispatcherTest, ALongIntentIsCutAndTheAcknowledgementSaysSo) {
  FakeSlot slot("slot-1");
  // Slot-1 takes issue 1, and slot-2 is down, so issue 2 has to queue. That way one test reaches
  // the assigned, follow-up, queued and updated acknowledgements.
  auto d = Make({slot.config(), DownSlot("slot-2")}, /*persist=*/false);
  // Exactly at the bound, so it passes through whole and its acknowledgements carry no note.
  const std::string within(dispatcher::kMaxIntentBytes, 'w');
  const std::string longer = std::string(dispatcher::kMaxIntentBytes, 'l') + "ong";
  const std::string kept(dispatcher::kMaxIntentBytes, 'l');
  const std::string note = dispatcher::kIntentCutNote;
  d->dispatchIssue(CommentEvent(1), longer);
  ASSERT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(slot.messages()[0], DispatchMessage(CommentEvent(1), kept));
  d->dispatchIssue(CommentEvent(1), within);  // a follow-up within the bound
  d->dispatchIssue(CommentEvent(1), longer);
  d->dispatchIssue(CommentEvent(2), longer);
  d->dispatchIssue(CommentEvent(2), within);
  d->dispatchIssue(CommentEvent(2), longer);
  // The cut mark belongs to the latest intent: the update just before was within the bound, and
  // this longer one sets the mark again.
  EXPECT_EQ(Untimed(d->SnapshotQueue()), List(dispatcher::queuedWork{CommentEvent(2), kept, /*IntentCut=*/true}));
  std::vector<std::string> bodies;
  for (const PostedComment& c : commenter_.comments()) bodies.push_back(c.body);
  // The note follows the cut, not the kind of comment: even the queued acknowledgement, which does
  // not quote the intent, ends with it.
  EXPECT_EQ(bodies, List("Picked up by **slot-1** \u2014 I'll get started on: " + kept + note,
                         "**slot-1** received your follow-up: " + within,
                         "**slot-1** received your follow-up: " + kept + note,
                         "All slots are currently busy \u2014 your request has been queued and "
                         "will be picked up when one becomes available." + note,
                         "Your request is already queued \u2014 updated the intent to: " + within,
                         "Your request is already queued \u2014 updated the intent to: " + kept +
                             note));
}

// The queue is full in bytes as in entries: what it would keep, written as
// the state file writes it at worst, stays within its bound. An update that
// would pass it is turned away too and leaves the entry as it was.
TEST_F(DispatcherTest, AQueueFullInBytesAnswersAsAFullQueue) {
  // The queue never holds more than three entries here, far from the limit of 1000, so only the
  // byte bound can turn a request away.
  auto d = Make({DownSlot("slot-1")}, /*persist=*/false);
  const std::string full =
      "All slots are currently busy and the queue is full \u2014 your request has not been "
      "queued; please ask again later.";
  // A third of the bound each, at six bytes a byte.
  const std::string third(dispatcher::kMaxQueuedTextBytes / 18, '<');
  d->dispatchIssue(CommentEvent(1, third), "one");
  d->dispatchIssue(CommentEvent(2, third), "two");
  ASSERT_EQ(d->SnapshotQueue().size(), 2u);
  d->dispatchIssue(CommentEvent(3, third), "three");
  EXPECT_EQ(d->SnapshotQueue().size(), 2u);
  EXPECT_EQ(log_.lines().back(),
            "dispatcher: queue full, not queued issue=3 repo=ambrel/orvane (queue len=2)");
  EXPECT_EQ(commenter_.comments().back().body, full);

  // The doubled comment would count as two thirds beside issue 1's third, and the remaining text
  // takes the sum past the bound. The update is judged by the total it would leave behind, so the
  // old entry stays, comment and intent both.
  d->dispatchIssue(CommentEvent(2, third + third), "bigger");
  EXPECT_EQ(Untimed(d->SnapshotQueue())[1], (dispatcher::queuedWork{CommentEvent(2, third), "two"}));
  // A refused update is logged in the same words as a refused new request, although issue 2 is
  // still queued with its earlier intent.
  EXPECT_EQ(log_.lines().back(),
            "dispatcher: queue full, not queued issue=2 repo=ambrel/orvane (queue len=2)");
  // Smaller fits, and then a new one does again.
  d->dispatchIssue(CommentEvent(2), "smaller");
  EXPECT_EQ(log_.lines().back(), "dispatcher: updated queued intent for issue=2 repo=ambrel/orvane");
  // Shrinking issue 2 gave back almost a third of the bound, so the request refused earlier now
  // fits.
  d->dispatchIssue(CommentEvent(3, third), "three");
  EXPECT_EQ(d->SnapshotQueue().size(), 3u);
  // Adds up the entries at their worst-case written size, the measure the bound is set in; the
  // plain lengths would come to far less.
  std::size_t text_bytes = 0;
  for (const dispatcher::queuedWork& work : d->SnapshotQueue()) {
    text_bytes += dispatcher::WorstCaseTextBytes(work);
  }
  EXPECT_LE(text_bytes, dispatcher::kMaxQueuedTextBytes);
}

}  // namespace
}  // namespace dispatcher_test
