// The state file: its exact text, and what a restarted dispatcher believes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <filesystem>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "dispatcher_fixture.h"

namespace dispatcher_test {
namespace {


// The text encodeState must produce, down to the two-space indent and the missing final newline.
// Zero issues and empty repos are left out, while a zero time is written as year 1. Later tests
// splice members into a copy using find and replace on exact pieces; if a piece no longer matches,
// find returns npos and replace throws std::out_of_range.
constexpr char kExampleState[] = R"({
  "slots": {
    "slot-1": {
      "status": "busy",
      "assigned_issue": 144,
      "assigned_repo": "ambrel/orvane",
      "assigned_at": "2025-05-04T10:11:12.5+02:00"
    },
    "slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "ambrel/orvane",
        "issue": 150,
        "title": "Flaky login test",
        "user": "someone",
        "comment": "/claude fix the flaky test"
      },
      "intent": "fix the flaky test"
    }
  ]
})";

// Replaces whatever the file held. The stream is a temporary that is destroyed at the end of the
// statement, so the text is flushed and the file closed before a caller goes on to load it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StateFileText, EncodesTheLayoutExactly) {
  dispatcher::dispatcherState state;
  // Filled in the reverse of the expected order: the text lists slots by name, whatever order they
  // were added in.
  state.Slots["slot-2"] = {.Status = "free"};
  // The time is given as 12.500 and expected as 12.5: trailing zeros of the fraction are dropped,
  // but the +02:00 offset is kept rather than turned into UTC.
  state.Slots["slot-1"] = {.Status = "busy",
                           .AssignedIssue = 144,
                           .AssignedRepo = "ambrel/orvane",
                           .AssignedAt = *util::ParseRFC3339("2025-05-04T10:11:12.500+02:00")};
  state.Queue.push_back({.Evt = {.Event = "issue_comment",
                                 .Repo = "ambrel/orvane",
                                 .Issue = 150,
                                 .Title = "Flaky login test",
                                 .User = "someone",
                                 .Comment = "/claude fix the flaky test"},
                         .Intent = "fix the flaky test"});
  EXPECT_EQ(dispatcher::encodeState(state), kExampleState);

  // An empty queue is written as null, not as [] and not left out, so a reader has to accept null
  // there. The decoder does, as the malformed-files test checks at its end.
  state.Queue.clear();
  state.Slots.erase("slot-1");
  EXPECT_EQ(dispatcher::encodeState(state), R"({
  "slots": {
    "slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": null
})");
}

TEST(StateFileText, DecodingAndEncodingAgainKeepsTheText) {
  // Comparing the text again, instead of single fields, catches a member that decoding drops or a
  // default that encoding would suddenly write out.
  auto state = dispatcher::decodeState(kExampleState);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(dispatcher::encodeState(state.value()), kExampleState);
}

// A busy slot's lease follows its status, only when there is one; a
// request taken back carries its count. Both read back exactly.
TEST(StateFileText, LeasesAndReclaimsAreOptionalMembersThatReadBack) {
  // Splices the optional members into the example at the places where encodeState writes them:
  // work, last_seen and warned behind assigned_at, the last member of slot-1. The final comparison
  // is on the whole text, so their order and indentation matter as much as their values.
  std::string text = kExampleState;
  const std::string at = "\"assigned_at\": \"2025-05-04T10:11:12.5+02:00\"";
  text.replace(text.find(at), at.size(), at + R"(,
      "work": {
        "evt": {
          "event": "issue_comment",
          "repo": "ambrel/orvane",
          "issue": 144,
          "user": "alice",
          "comment": "/claude go"
        },
        "intent": "go",
        "reclaims": 2
      },
      "last_seen": "2025-05-04T10:41:12Z",
      "warned": true)");
  // The intent is the last member of the queue entry, so the count goes right behind it. The
  // search includes the value because the work added above has an intent of its own, earlier in
  // the text.
  const std::string intent = "\"intent\": \"fix the flaky test\"";
  text.replace(text.find(intent), intent.size(), intent + ",\n      \"reclaims\": 1");
  auto state = dispatcher::decodeState(text);
  ASSERT_TRUE(state.ok()) << state.error().message();
  const dispatcher::persistedSlot& busy = state.value().Slots.at("slot-1");
  EXPECT_EQ(busy.Work.Intent, "go");
  EXPECT_EQ(busy.Work.Evt.User, "alice");
  EXPECT_EQ(busy.Work.Reclaims, 2);
  EXPECT_EQ(util::FormatRFC3339(busy.SeenAt), "2025-05-04T10:41:12Z");
  EXPECT_TRUE(busy.Warned);
  EXPECT_EQ(state.value().Queue[0].Reclaims, 1);
  EXPECT_EQ(dispatcher::encodeState(state.value()), text);
}

TEST(StateFileText, MalformedFilesFailAsAWhole) {
  // From text that is no JSON at all to single bad values deep inside: a container of the wrong
  // type, a number given as a string, a day that February does not have, a fraction where a whole
  // number belongs. One such value fails the whole decode, so a caller never gets a half-filled
  // state.
  for (const char* text : {"", "{", "[]", R"({"slots":[]})", R"({"queue":{}})",
                           R"({"slots":{"s":{"assigned_issue":"7"}}})",
                           R"({"slots":{"s":{"assigned_at":"yesterday"}}})",
                           R"({"slots":{"s":{"assigned_at":"2025-02-30T00:00:00Z"}}})",
                           R"({"queue":[{"evt":{"issue":1.5}}]})"}) {
    EXPECT_FALSE(dispatcher::decodeState(text).ok()) << text;
  }
  // Case-insensitive names, null and unknown members are fine.
  auto state = dispatcher::decodeState(
      R"({"SLOTS":{"s":{"Status":"busy","ASSIGNED_ISSUE":3,"x":1}},"queue":null,"more":[1]})");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state.value().Slots.at("s").Status, "busy");
  EXPECT_EQ(state.value().Slots.at("s").AssignedIssue, 3);
  EXPECT_TRUE(state.value().Queue.empty());
}

TEST_F(DispatcherTest, SaveWritesEveryKindOfChange) {
  FakeSlot slot("slot-1");
  // One slot that answers and one that refuses connections: issue 9 takes slot-1, and issue 10
  // then finds no slot to go to and stays in the queue. That puts a busy slot, a free slot and a
  // queued request into one saved text.
  auto d = Make({slot.config(), DownSlot("slot-2")});
  d->dispatchIssue(CommentEvent(9, "/claude <b>&"), "fix <b> & more");
  // The dispatcher stamps the times itself, so the test reads them back from the snapshots and
  // builds them into the expected text.
  const std::string at = util::FormatRFC3339(d->SnapshotSlots()[0].AssignedAt);
  d->dispatchIssue(CommentEvent(10), "wait");
  const std::string queued_at = util::FormatRFC3339(d->SnapshotQueue()[0].QueuedAt);
  EXPECT_EQ(slotsAndQueueText(), R"({
  "slots": {
    "slot-1": {
      "status": "busy",
      "assigned_issue": 9,
      "assigned_repo": "ambrel/orvane",
      "assigned_at": ")" + at + R"("
    },
    "slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "ambrel/orvane",
        "issue": 10,
        "title": "Issue 10",
        "user": "someone",
        "comment": "/claude go"
      },
      "intent": "wait",
      "queued_at": ")" + queued_at + R"("
    }
  ]
})");
  EXPECT_FALSE(access((stateFile() + ".tmp").c_str(), F_OK) == 0);

}

TEST_F(DispatcherTest, SaveAfterUpdateStopDrainAndRelease) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()});
  d->dispatchIssue(CommentEvent(7), "seven");
  const std::string first_at = util::FormatRFC3339(d->SnapshotSlots()[0].AssignedAt);
  d->dispatchIssue(CommentEvent(8), "eight");
  // The update keeps the time the request came.
  const std::string queued_at = util::FormatRFC3339(d->SnapshotQueue()[0].QueuedAt);
  // Issue 8 is already waiting, so this replaces the comment and intent of its entry instead of
  // adding a second one. The expected queue below has one entry with the new text and the old
  // queued_at.
  d->dispatchIssue(CommentEvent(8, "/claude newer"), "newer");
  // Shared by the next two checks: stopping issue 7 must leave the queue's text exactly as it was.
  const std::string queue_of_eight = R"(
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "ambrel/orvane",
        "issue": 8,
        "title": "Issue 8",
        "user": "someone",
        "comment": "/claude newer"
      },
      "intent": "newer",
      "queued_at": ")" + queued_at + R"("
    }
  ]
})";
  EXPECT_EQ(slotsAndQueueText(), R"({
  "slots": {
    "slot-1": {
      "status": "busy",
      "assigned_issue": 7,
      "assigned_repo": "ambrel/orvane",
      "assigned_at": ")" + first_at + R"("
    }
  },)" + queue_of_eight);

  // Stopped: free, but the time of the last assignment stays. The drain
  // that follows cannot reach the slot, so the entry stays queued.
  slot.peer().SetReply("/healthz", 503, "");
  d->stopSlotForIssue(kRepo, 7);
  // The drain set off by the stop runs in the background. Without this wait it could still be
  // running when /healthz is set back to 200 below, and might then assign issue 8 before the
  // stopped state has been compared.
  d->WaitForBackgroundTasks();
  EXPECT_EQ(slotsAndQueueText(), R"({
  "slots": {
    "slot-1": {
      "status": "free",
      "assigned_at": ")" + first_at + R"("
    }
  },)" + queue_of_eight);

  slot.peer().SetReply("/healthz", 200, "");
  // The slot answers again, so a drain called by hand moves issue 8 from the queue to slot-1. The
  // assignment gets a new time, which is why second_at is read afresh.
  d->tryDrainQueue();
  const std::string second_at = util::FormatRFC3339(d->SnapshotSlots()[0].AssignedAt);
  EXPECT_EQ(slotsAndQueueText(), R"({
  "slots": {
    "slot-1": {
      "status": "busy",
      "assigned_issue": 8,
      "assigned_repo": "ambrel/orvane",
      "assigned_at": ")" + second_at + R"("
    }
  },
  "queue": null
})");

  // Released: free with the zero time.
  d->releaseSlot("slot-1");
  EXPECT_EQ(slotsAndQueueText(), R"({
  "slots": {
    "slot-1": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": null
})");
}

TEST_F(DispatcherTest, LoadRestoresVerifiedSlotsAndTheQueue) {
  FakeSlot alive("slot-1");
  const auto down = DownSlot("slot-2");
  std::string text = kExampleState;
  // Make slot-2 busy too, so both branches of the check run.
  const std::string free_entry = "\"status\": \"free\",\n      \"assigned_at\"";
  // Turns the free entry into a busy one for issue 12. Its slot is the one that refuses
  // connections, so load() finds it unreachable, while slot-1 passes the same check.
  text.replace(text.find(free_entry), free_entry.size(),
               "\"status\": \"busy\",\n      \"assigned_issue\": 12,\n      \"assigned_at\"");
  // The 10 is the length of the searched text, `"slots": {`. The slot-9 put in behind it is not
  // among the configured slots, so load() has to skip it with a log line.
  text.replace(text.find("\"slots\": {"), 10, "\"slots\": {\n    \"slot-9\": {\"status\": \"busy\"},");
  WriteFile(stateFile(), text);

  auto d = Make({alive.config(), down});
  // util::Error converts to true when there is an error, so false means success here. A slot that
  // fails its health check does not make load() fail.
  EXPECT_FALSE(d->load());
  const auto slots = d->SnapshotSlots();
  EXPECT_EQ(slots[0].Status, "busy");
  EXPECT_EQ(slots[0].AssignedIssue, 144);
  EXPECT_EQ(slots[0].AssignedRepo, "ambrel/orvane");
  EXPECT_EQ(util::FormatRFC3339(slots[0].AssignedAt), "2025-05-04T10:11:12.5+02:00");
  // Freeing the unreachable slot also clears its issue number. The queue still holds just the one
  // entry from the file: issue 12 is not added to it.
  EXPECT_EQ(slots[1].Status, "free");
  EXPECT_EQ(slots[1].AssignedIssue, 0);
  ASSERT_EQ(d->SnapshotQueue().size(), 1u);
  EXPECT_EQ(d->SnapshotQueue()[0].Intent, "fix the flaky test");

  // The line about the queue must come last. The other three are sorted before the comparison, so
  // the test does not depend on the order in which the slots are reported.
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "dispatcher: load: restored 1 queued items");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  const std::string refused = "dial tcp " + down.URL.substr(7) + ": connect: connection refused";
  EXPECT_EQ(lines, List("dispatcher: load: ignoring state for unknown slot \"slot-9\"",
                                 "dispatcher: load: restored slot slot-1 busy (issue=144 repo=ambrel/orvane)",
                                 "dispatcher: load: slot slot-2 was busy (issue=12) but healthz failed "
                                 "(healthz unreachable: Get \"" + down.URL + "/healthz\": " + refused +
                                     ") \u2014 marking free"));
  // Loading saves nothing; the next change writes memory, not the file.
  EXPECT_EQ(stateText(), text);
}

TEST_F(DispatcherTest, LoadIgnoresMissingEmptyAndBrokenFiles) {
  FakeSlot slot("slot-1");
  {
    // With no file there yet, load() succeeds and logs nothing, so a first start looks like any
    // other.
    auto d = Make({slot.config()});
    EXPECT_FALSE(d->load());
    EXPECT_EQ(log_.text(), "");
  }
  // An empty file is treated as broken, not as missing: it too is moved aside and logged.
  for (const std::string& text : {std::string(""), std::string("{\"slots\": 5}")}) {
    WriteFile(stateFile(), text);
    auto d = Make({slot.config()});
    EXPECT_FALSE(d->load());
    const auto lines = log_.lines();
    // The log keeps growing across the rounds of this loop, so the checks look at the last two
    // lines instead of fixed positions.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("dispatcher: load: unmarshal failed: ", 0), 0u) << lines[lines.size() - 2];
    // Moved aside, named in the log, so that the next save cannot lose it.
    const std::string moved = "dispatcher: load: moved unreadable state file " + stateFile() + " aside to ";
    ASSERT_EQ(lines.back().rfind(moved, 0), 0u) << lines.back();
    // The end of the new name is not fixed, so the test takes the path from the log line and then
    // checks that the file there still holds the original bytes.
    const std::string aside = lines.back().substr(moved.size());
    EXPECT_EQ(aside.rfind(stateFile() + ".corrupt-", 0), 0u) << aside;
    EXPECT_EQ(test_support::ReadFile(aside), text);
    EXPECT_NE(access(stateFile().c_str(), F_OK), 0);
    EXPECT_EQ(d->SnapshotSlots()[0].Status, "free");
  }
  // A directory where the file should be could never be replaced by a
  // save, so loading refuses it rather than run on without saving.
  unlink(stateFile().c_str());
  mkdir(stateFile().c_str(), 0755);
  auto d = Make({slot.config()});
  // Broken text is moved aside and load() still succeeds, but a path of the wrong kind is returned
  // as an error, with a hint at the flag to change.
  const util::Error failed = d->load();
  EXPECT_EQ(failed.message(), "state file " + stateFile() +
                                  ": not a regular file (a directory) (choose another path with "
                                  "--state-file)");
  rmdir(stateFile().c_str());
}

TEST_F(DispatcherTest, NoStateFileMeansNoFileAndNoLines) {
  FakeSlot slot("slot-1");
  auto d = Make({slot.config()}, /*persist=*/false);
  EXPECT_FALSE(d->load());
  d->dispatchIssue(CommentEvent(1), "x");
  EXPECT_FALSE(access(stateFile().c_str(), F_OK) == 0);
  // Comparing the whole log, not just its last line, also shows that no save was tried and
  // reported as failed.
  EXPECT_EQ(log_.lines(), List("dispatcher: assigned issue=1 repo=ambrel/orvane to slot=slot-1"));
}

TEST_F(DispatcherTest, FailedSavesAreLoggedAndWorkGoesOn) {
  FakeSlot slot("slot-1");
  // Built by hand instead of with Make() so that the state file lies in a directory that does not
  // exist; opening the temporary file is then the step that fails.
  auto d = std::make_unique<dispatcher::Dispatcher>(
      dispatcher::DispatcherConfig{.repo = kRepo,
                                   .selfURL = kSelfURL,
                                   .stateFile = dir_.path() + "/missing/state.json",
                                   .slots = {slot.config()}},
      commenter_, log_.logger());
  d->dispatchIssue(CommentEvent(1), "x");
  // The temporary file's name is unique: only its start is known. The save
  // comes with the acknowledgement, after the decision is logged.
  ASSERT_EQ(log_.lines().size(), 2u);
  const std::string write_failed = log_.lines()[1];
  EXPECT_EQ(write_failed.rfind("dispatcher: save: write failed: open " + dir_.path() +
                                   "/missing/state.json.tmp.",
                               0),
            0u)
      << write_failed;
  EXPECT_TRUE(write_failed.ends_with(": no such file or directory")) << write_failed;
  EXPECT_EQ(log_.lines()[0], "dispatcher: assigned issue=1 repo=ambrel/orvane to slot=slot-1");
  // The failed save does not undo the assignment: the slot stays busy in memory.
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "busy");

  // A directory in the file's place: the temporary file is written but
  // cannot replace it, and is removed (a unique name would otherwise leave
  // one behind per save).
  mkdir(stateFile().c_str(), 0755);
  mkdir((stateFile() + "/keep").c_str(), 0755);
  // A second dispatcher with its own memory, in which the slot is still free, so issue 2 can be
  // assigned to it.
  auto d2 = Make({slot.config()});
  d2->dispatchIssue(CommentEvent(2), "y");
  const std::string rename_failed = log_.lines()[3];
  EXPECT_EQ(rename_failed.rfind("dispatcher: save: rename failed: rename " + stateFile() + ".tmp.", 0),
            0u)
      << rename_failed;
  EXPECT_TRUE(rename_failed.ends_with(stateFile() + ": is a directory")) << rename_failed;
  // Counted so that the loop cannot pass by having looked at an empty directory.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    ++entries;
  }
  EXPECT_GT(entries, 0u);
}

}  // namespace
}  // namespace dispatcher_test

namespace dispatcher_test {
namespace {

// The memory of posted comments is one more member, after the queue and
// only when it holds something; it reads back exactly.
TEST(StateFileText, OwnCommentsFollowTheQueueAndReadBack) {
  // The last line break followed directly by a brace is the end of the outer object, since inner
  // braces are indented. Replacing it puts the new member behind the queue and closes the object
  // again.
  std::string text = kExampleState;
  text.replace(text.rfind("\n}"), 2, R"(,
  "own_comments": [
    {
      "digest": "0123456789abcdef0123456789abcdef",
      "at": "2025-05-04T08:11:12.5Z"
    }
  ]
})");
  auto state = dispatcher::decodeState(text);
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_EQ(state.value().OwnComments.size(), 1u);
  EXPECT_EQ(state.value().OwnComments[0].Digest, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dispatcher::encodeState(state.value()), text);
  // Without entries the member disappears altogether, unlike the queue, which would stay as null.
  // A state with nothing remembered therefore keeps the plain layout.
  state.value().OwnComments.clear();
  EXPECT_EQ(dispatcher::encodeState(state.value()), kExampleState);
}

// A restarted dispatcher still knows what the last one posted, from the
// file alone.
TEST_F(DispatcherTest, PostedCommentsAreKnownAfterARestart) {
  FakeSlot slot("slot-1");
  {
    // The inner scope destroys the first dispatcher before the second is built, so what the second
    // knows about the posted comment has to come through the state file. The intent contains a
    // stop command on purpose: mistaking the acknowledgement for a request could stop the slot.
    auto d = Make({slot.config()});
    d->dispatchIssue(CommentEvent(5, "/claude note /claude stop"), "note /claude stop");
  }
  const std::string ack = commenter_.comments().at(0).body;
  EXPECT_NE(stateText().find("\"own_comments\": ["), std::string::npos) << stateText();
  auto d = Make({slot.config()});
  // Has to come before the event below: this is what brings back both the busy slot and the memory
  // of posted comments.
  EXPECT_FALSE(d->load());
  dispatcher::wakeupEvent back = CommentEvent(5, ack);
  back.User = "the-bot";
  d->handleIssueComment(back);
  EXPECT_EQ(log_.lines().back(), "dispatcher: ignoring own comment on issue=5 repo=\"ambrel/orvane\"");
  // The one message is from the assignment before the restart; the returning comment added none.
  EXPECT_EQ(slot.messages().size(), 1u);  // no stop
  EXPECT_EQ(d->SnapshotSlots()[0].Status, "busy");
}

}  // namespace
}  // namespace dispatcher_test
