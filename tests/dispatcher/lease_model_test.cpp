// The real dispatcher with leases on, against slot listeners on loopback
// that die and come back at random during a stream of comments, agents
// finishing their work, late reports from agents whose work was taken,
// the clock running on and restarts from the state file. The lease checks
// run on the test's thread against a clock of its own, so every step ends
// at rest. After each step: no issue is on two slots, and no agent that
// answers is sent a second issue or one another agent holds. At the end,
// with every slot back: every acknowledged request was delivered to a slot
// that answered, or its issue was given up with a comment.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "dispatcher/event_json.h"
#include "dispatcher_fixture.h"
#include "model_invariants.h"

namespace dispatcher_test {
namespace {

constexpr int kSlots = 3;
constexpr int64_t kIssues = 6;
constexpr auto kLease = std::chrono::minutes(10);
constexpr int64_t kTries = 3;

// Shortened where each step is dear, like the ledger's model test.
int Steps() {
  const char* set = std::getenv("ORVANE_LEDGER_MODEL_STEPS");
  const int steps = set ? std::atoi(set) : 0;
  return steps > 0 ? steps : 2000;
}

// One /claude request the test made, known by its intent.
struct Request {
  int64_t issue = 0;
  std::size_t comments_before = 0;  // comments posted before it was made
  std::optional<std::string> superseded_by;  // a later intent that replaced it in the queue
};

// The intent of a dispatch message.
struct DispatchedIntent {
  std::string text;
};

util::Error ReadJson(const util::JsonValue& json, DispatchedIntent& intent) {
  return util::JsonObjectReader(json).Field("intent", intent.text).Read();
}

class LeaseModelTest : public DispatcherTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    for (int i = 0; i < kSlots; ++i) {
      slots_.push_back(std::make_unique<FakeSlot>("slot-" + std::to_string(i + 1)));
      configs_.push_back(slots_.back()->config());
    }
    up_.assign(kSlots, true);
    agent_.assign(kSlots, std::nullopt);
    lost_.assign(kSlots, std::nullopt);
    seen_.assign(kSlots, 0);
    d_ = MakeLeased();
  }

  std::unique_ptr<dispatcher::Dispatcher> MakeLeased() {
    return std::make_unique<dispatcher::Dispatcher>(
        dispatcher::DispatcherConfig{
            .repo = kRepo,
            .selfURL = kSelfURL,
            .stateFile = stateFile(),
            .slots = configs_,
            .followUpRetry = followUpRetry_,
            .leases = {.reclaimAfter = kLease, .reclaimTries = kTries},
            .now = [this] { return util::Timestamp{.unix_seconds = clock_.load()}; }},
        commenter_, log_.logger());
  }

  void SetUp(int slot, bool up) {
    up_[slot] = up;
    const int status = up ? 200 : 503;
    slots_[slot]->peer().SetReply("/healthz", status, up ? "" : "down");
    slots_[slot]->peer().SetReply("/wakeup", status, up ? "" : "down");
  }

  bool BusyOn(const dispatcher::slotState& slot, const Work& work) const {
    return slot.Status == "busy" && slot.AssignedRepo == work.repo && slot.AssignedIssue == work.issue;
  }

  // Brings the model up to date with what happened in the last step: first
  // the agents whose work was taken while their slot was silent (gone with
  // their session), then what each slot accepted, then the comments.
  void Replay(const std::string& step) {
    const std::vector<dispatcher::slotState> slots = d_->SnapshotSlots();
    for (int i = 0; i < kSlots; ++i) {
      if (!agent_[i] || BusyOn(slots[i], *agent_[i]) || !slots[i].down) continue;
      EXPECT_FALSE(up_[i]) << step << ": slot-" << i + 1 << " answers, yet its work was taken";
      owed_after_reclaim_.push_back({agent_[i]->issue, commenter_.comments().size()});
      lost_[i] = agent_[i];
      agent_[i].reset();
      ++reclaims_;
    }
    for (int i = 0; i < kSlots; ++i) {
      const std::vector<std::string> messages = slots_[i]->messages();
      for (std::size_t m = seen_[i]; m < messages.size(); ++m) {
        // A slot that does not answer refused it: it never reached an agent.
        if (!up_[i]) continue;
        dispatcher::wakeupEvent message;
        ASSERT_FALSE(util::DecodeJson(messages[m], message)) << messages[m];
        EXPECT_EQ(message.Event, "dispatch") << step << ": " << messages[m];
        const Work work{message.Repo, message.Issue};
        EXPECT_TRUE(!agent_[i] || *agent_[i] == work)
            << step << ": slot-" << i + 1 << " on issue " << agent_[i]->issue << " was sent "
            << messages[m];
        for (int j = 0; j < kSlots; ++j) {
          EXPECT_TRUE(j == i || agent_[j] != work)
              << step << ": issue " << work.issue << " sent to slot-" << i + 1 << " while slot-"
              << j + 1 << " works on it";
        }
        agent_[i] = work;
        for (auto& owed : owed_after_reclaim_) {
          if (owed.first == work.issue) owed.first = -1;  // delivered again
        }
        DispatchedIntent intent;
        ASSERT_FALSE(util::DecodeJson(messages[m], intent)) << messages[m];
        delivered_.insert(intent.text);
      }
      seen_[i] = messages.size();
    }
    const std::vector<PostedComment> comments = commenter_.comments();
    for (std::size_t c = comments_seen_; c < comments.size(); ++c) {
      const std::string& body = comments[c].body;
      if (body.find("this request was given up after 3 tries.") != std::string::npos) {
        given_up_.push_back({comments[c].issue, c});
        for (auto& owed : owed_after_reclaim_) {
          if (owed.first == comments[c].issue) owed.first = -1;
        }
      }
    }
    comments_seen_ = comments.size();
  }

  // The invariants, with the dispatcher at rest.
  void Check(const std::string& step, const std::set<int>& unnoticed) {
    d_->WaitForBackgroundTasks();
    Replay(step);
    const std::vector<dispatcher::slotState> slots = d_->SnapshotSlots();
    const std::vector<dispatcher::queuedWork> queue = d_->SnapshotQueue();
    ExpectSlotsHoldWhatTheirAgentsWereTold(slots, agent_, queue, step);
    for (int i = 0; i < kSlots; ++i) {
      // A slot that came back is seen at the next change that drains, or,
      // when it was down in the ledger, at its next check.
      if (queue.empty() || unnoticed.contains(i) || slots[i].down) continue;
      EXPECT_FALSE(up_[i] && slots[i].Status == "free")
          << step << ": slot-" << i + 1 << " idles beside " << queue.size() << " queued";
    }
    for (const dispatcher::queuedWork& work : queue) EXPECT_LT(work.Reclaims, kTries) << step;
  }

  // A new request on `issue`; `follow_up`: a slot works on the issue.
  void Comment(int64_t issue, const std::string& intent, bool follow_up) {
    // A request queued for the issue takes the new intent in its place, and
    // is answered for by it from then on.
    for (const dispatcher::queuedWork& work : d_->SnapshotQueue()) {
      if (work.Evt.Issue == issue && !follow_up) {
        requests_[work.Intent].superseded_by = intent;
        break;
      }
    }
    requests_[intent] = {.issue = issue, .comments_before = commenter_.comments().size(),
                         .superseded_by = std::nullopt};
    d_->handleIssueComment(CommentEvent(issue, "/claude " + intent));
  }

  net::ServerResponse Release(int slot, int64_t issue) {
    net::ServerRequest request;
    request.method = "POST";
    request.from_loopback = true;
    request.body = R"({"slot":"slot-)" + std::to_string(slot + 1) + R"(","issue":)" +
                   std::to_string(issue) + "}";
    return d_->HandleSlotFree(request);
  }

  void Restart() {
    d_.reset();
    d_ = MakeLeased();
    ASSERT_FALSE(d_->load());
    d_->startDrain();
    // Its memory of taken work is not saved: a late report now finds a
    // free slot.
    lost_.assign(kSlots, std::nullopt);
  }

  bool Satisfied(const std::string& intent, int depth = 0) const {
    if (delivered_.contains(intent)) return true;
    const Request& request = requests_.at(intent);
    for (const auto& [issue, at] : given_up_) {
      if (issue == request.issue && at >= request.comments_before) return true;
    }
    return request.superseded_by && depth < 100 && Satisfied(*request.superseded_by, depth + 1);
  }

  std::vector<std::unique_ptr<FakeSlot>> slots_;
  std::vector<dispatcher::SlotConfig> configs_;
  std::vector<bool> up_;
  std::vector<std::optional<Work>> agent_;  // what each slot's agent works on
  std::vector<std::optional<Work>> lost_;   // what was taken from it, for its late report
  std::vector<std::size_t> seen_;
  std::size_t comments_seen_ = 0;
  std::map<std::string, Request> requests_;
  std::set<std::string> delivered_;
  std::vector<std::pair<int64_t, std::size_t>> given_up_;  // issue, comment index
  // Issues taken back and not yet delivered again or given up (-1: settled).
  std::vector<std::pair<int64_t, std::size_t>> owed_after_reclaim_;
  int reclaims_ = 0;
  std::atomic<int64_t> clock_{1'700'000'000};
  std::unique_ptr<dispatcher::Dispatcher> d_;
};

TEST_P(LeaseModelTest, SlotsDyingAndComingBackLoseNoRequest) {
  std::minstd_rand random(GetParam());
  std::set<int> unnoticed;
  int late_reports = 0;
  const int steps = Steps();
  for (int step = 0; step < steps; ++step) {
    const int64_t issue = 1 + static_cast<int64_t>(random() % kIssues);
    const int slot = static_cast<int>(random() % kSlots);
    const unsigned kind = random() % 100;
    std::string name = "step " + std::to_string(step) + ": ";
    bool drains = false;
    if (kind < 40) {
      const std::string intent = "do " + std::to_string(step);
      name += "comment on #" + std::to_string(issue);
      // A new request drains; a follow-up drains nothing, but needs nothing.
      drains = true;
      for (const dispatcher::slotState& s : d_->SnapshotSlots()) {
        if (s.Status == "busy" && s.AssignedIssue == issue) drains = false;
      }
      Comment(issue, intent, !drains);
    } else if (kind < 58) {
      const bool up = !up_[slot];
      name += std::string(up ? "up" : "down") + " slot-" + std::to_string(slot + 1);
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      SetUp(slot, up);
      if (up) unnoticed.insert(slot);
    } else if (kind < 72) {
      name += "agent of slot-" + std::to_string(slot + 1) + " done";
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      if (up_[slot] && agent_[slot]) {
        const int64_t done = agent_[slot]->issue;
        agent_[slot].reset();
        lost_[slot].reset();
        const net::ServerResponse reply = Release(slot, done);
        EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
        drains = true;
      }
    } else if (kind < 92) {
      // Up to a lease and a half, so that silent slots lose their work
      // within a step or two.
      const int64_t minutes = 1 + static_cast<int64_t>(random() % 15);
      name += "clock +" + std::to_string(minutes) + "m, checks";
      clock_ += minutes * 60;
      // Drains only for slots it changed, which it notices itself.
      d_->checkLeasesForTest();
    } else if (kind < 97) {
      name += "late report from slot-" + std::to_string(slot + 1);
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      if (lost_[slot] && agent_[slot] != lost_[slot]) {
        const auto slots_before = d_->SnapshotSlots();
        const auto queue_before = d_->SnapshotQueue();
        const net::ServerResponse reply = Release(slot, lost_[slot]->issue);
        ++late_reports;
        EXPECT_EQ(reply.status, 409) << name << ": " << reply.body;
        const std::string expected =
            agent_[slot] ? "slot slot-" + std::to_string(slot + 1) + " is working on issue " +
                               std::to_string(agent_[slot]->issue) + "\n"
                         : "slot slot-" + std::to_string(slot + 1) + " stopped answering; issue " +
                               std::to_string(lost_[slot]->issue) + " was taken from it\n";
        EXPECT_EQ(reply.body, expected) << name;
        const auto slots_after = d_->SnapshotSlots();
        for (int i = 0; i < kSlots; ++i) {
          EXPECT_EQ(slots_after[i].Status, slots_before[i].Status) << name;
          EXPECT_EQ(slots_after[i].AssignedIssue, slots_before[i].AssignedIssue) << name;
        }
        EXPECT_EQ(d_->SnapshotQueue(), queue_before) << name;
      }
    } else {
      name += "restart";
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      Restart();
      drains = true;
    }
    if (drains) unnoticed.clear();
    Check(name, unnoticed);
    if (HasFailure()) {
      ADD_FAILURE() << "stopped at " << name;
      std::string recent;
      const std::vector<std::string> lines = log_.lines();
      for (std::size_t l = lines.size() > 40 ? lines.size() - 40 : 0; l < lines.size(); ++l) {
        recent += "\n  " + lines[l];
      }
      ADD_FAILURE() << "the log's last lines:" << recent;
      return;
    }
  }

  // Every slot back; agents finish what they have until nothing is left.
  for (int i = 0; i < kSlots; ++i) SetUp(i, true);
  for (int round = 0; round < 100; ++round) {
    clock_ += 60;
    d_->checkLeasesForTest();  // slots down in the ledger answer again
    Check("final round " + std::to_string(round), {});
    bool busy = false;
    for (int i = 0; i < kSlots; ++i) {
      if (!agent_[i]) continue;
      busy = true;
      const int64_t done = agent_[i]->issue;
      agent_[i].reset();
      EXPECT_EQ(Release(i, done).status, 200);
    }
    d_->WaitForBackgroundTasks();
    Replay("final round " + std::to_string(round));
    bool waiting = !d_->SnapshotQueue().empty();
    for (const dispatcher::slotState& slot : d_->SnapshotSlots()) waiting = waiting || !slot.followUps.empty();
    if (!busy && !waiting) break;
  }
  EXPECT_TRUE(d_->SnapshotQueue().empty());
  int unsatisfied = 0;
  for (const auto& [intent, request] : requests_) {
    if (Satisfied(intent)) continue;
    if (++unsatisfied <= 5) ADD_FAILURE() << "request \"" << intent << "\" on #" << request.issue << " was lost";
    if (unsatisfied == 1) {
      std::string told;
      for (const PostedComment& c : commenter_.comments()) {
        if (c.issue == request.issue) told += "\n  " + c.body;
      }
      ADD_FAILURE() << "the comments on #" << request.issue << ":" << told;
    }
  }
  for (const auto& [issue, at] : owed_after_reclaim_) {
    EXPECT_EQ(issue, -1) << "issue taken back was neither given out again nor given up";
  }
  std::cout << "lease model, seed " << GetParam() << ": " << steps << " steps, " << requests_.size()
            << " requests, " << reclaims_ << " reclaims, " << given_up_.size() << " given up, "
            << late_reports << " late reports refused\n";
  // Each kind of event happened often enough to prove something.
  EXPECT_GT(reclaims_, 20);
  EXPECT_GT(given_up_.size(), 2u);
  EXPECT_GT(late_reports, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LeaseModelTest, ::testing::Values(20270101u, 31u));

}  // namespace
}  // namespace dispatcher_test
