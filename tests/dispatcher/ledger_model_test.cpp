// The real dispatcher against slot listeners on loopback, driven by random
// sequences of comments, stops, releases (naming their issue or not), slots
// going down and coming back, and restarts from the state file. After each
// step a model of what every agent was told is compared with the ledger:
// no slot holds two issues, no issue is on two slots, no slot that answers
// is free while a request waits, and nothing waiting is lost by a restart.
#include <algorithm>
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
constexpr int64_t kIssues = 8;
// ORVANE_LEDGER_MODEL_STEPS shortens the walk where each step is dear (the
// ThreadSanitizer run, where races show within a few hundred steps).
int Steps() {
  const char* set = std::getenv("ORVANE_LEDGER_MODEL_STEPS");
  const int steps = set ? std::atoi(set) : 0;
  return steps > 0 ? steps : 4000;
}

class LedgerModelTest : public DispatcherTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    for (int i = 0; i < kSlots; ++i) {
      slots_.push_back(std::make_unique<FakeSlot>("slot-" + std::to_string(i + 1)));
      configs_.push_back(slots_.back()->config());
    }
    up_.assign(kSlots, true);
    told_.assign(kSlots, std::nullopt);
    seen_.assign(kSlots, 0);
    d_ = Make(configs_);
  }

  void SetUp(int slot, bool up) {
    up_[slot] = up;
    const int status = up ? 200 : 503;
    slots_[slot]->peer().SetReply("/healthz", status, up ? "" : "down");
    slots_[slot]->peer().SetReply("/wakeup", status, up ? "" : "down");
  }

  // Replays what each slot accepted since the last step onto the model of
  // what its agent was told; fails on a dispatch for a second issue.
  void Replay(const std::string& step) {
    for (int i = 0; i < kSlots; ++i) {
      const std::vector<std::string> messages = slots_[i]->messages();
      for (std::size_t m = seen_[i]; m < messages.size(); ++m) {
        dispatcher::wakeupEvent message;
        ASSERT_FALSE(util::DecodeJson(messages[m], message)) << messages[m];
        // A stop takes the work away whether or not the listener heard it;
        // a dispatch it refused never reached the agent.
        if (message.Event != "stop" && !up_[i]) continue;
        if (message.Event == "stop") {
          EXPECT_EQ(told_[i], (Work{message.Repo, message.Issue})) << step << " " << messages[m];
          told_[i].reset();
        } else if (message.Event == "dispatch") {
          const Work work{message.Repo, message.Issue};
          EXPECT_TRUE(!told_[i] || *told_[i] == work)
              << step << ": slot-" << i + 1 << " on issue " << told_[i]->issue << " was sent "
              << messages[m];
          told_[i] = work;
        }
      }
      seen_[i] = messages.size();
    }
  }

  // The invariants, with the dispatcher at rest.
  void Check(const std::string& step, const std::set<int>& unnoticed) {
    d_->WaitForBackgroundTasks();
    Replay(step);
    const std::vector<dispatcher::slotState> slots = d_->SnapshotSlots();
    const std::vector<dispatcher::queuedWork> queue = d_->SnapshotQueue();
    ExpectSlotsHoldWhatTheirAgentsWereTold(slots, told_, queue, step);
    if (!queue.empty()) {
      for (int i = 0; i < kSlots; ++i) {
        // A slot that came back is seen at the next change that drains.
        if (unnoticed.contains(i)) continue;
        EXPECT_FALSE(up_[i] && slots[i].Status == "free")
            << step << ": slot-" << i + 1 << " idles beside " << queue.size() << " queued";
      }
    }
  }

  // Everything owed: queued, waiting as a follow-up, or on a slot.
  std::set<Work> Owed() {
    std::set<Work> owed;
    for (const dispatcher::queuedWork& work : d_->SnapshotQueue()) owed.insert({work.Evt.Repo, work.Evt.Issue});
    for (const dispatcher::slotState& slot : d_->SnapshotSlots()) {
      if (slot.Status == "busy") owed.insert({slot.AssignedRepo, slot.AssignedIssue});
      for (const dispatcher::queuedWork& work : slot.followUps) owed.insert({work.Evt.Repo, work.Evt.Issue});
    }
    return owed;
  }

  void Restart(const std::string& step) {
    const std::set<Work> before = Owed();
    d_.reset();
    d_ = Make(configs_);
    ASSERT_FALSE(d_->load());
    d_->startDrain();
    d_->WaitForBackgroundTasks();
    // A busy slot that does not answer its identity check is taken as free.
    for (int i = 0; i < kSlots; ++i) {
      if (!up_[i]) told_[i].reset();
    }
    const std::set<Work> after = Owed();
    for (const Work& work : before) {
      bool on_down_slot = false;
      for (int i = 0; i < kSlots; ++i) on_down_slot = on_down_slot || (!up_[i] && seen_on_[i] == work);
      if (on_down_slot) continue;
      EXPECT_TRUE(after.contains(work)) << step << ": issue " << work.issue << " lost by the restart";
    }
  }

  net::ServerResponse Release(int slot, std::optional<int64_t> issue) {
    net::ServerRequest request;
    request.method = "POST";
    request.from_loopback = true;
    request.body = R"({"slot":"slot-)" + std::to_string(slot + 1) + "\"";
    if (issue) request.body += R"(,"issue":)" + std::to_string(*issue);
    request.body += "}";
    return d_->HandleSlotFree(request);
  }

  std::vector<std::unique_ptr<FakeSlot>> slots_;
  std::vector<dispatcher::SlotConfig> configs_;
  std::vector<bool> up_;
  std::vector<std::optional<Work>> told_;
  std::vector<std::optional<Work>> seen_on_ = std::vector<std::optional<Work>>(kSlots);
  std::vector<std::size_t> seen_;
  std::unique_ptr<dispatcher::Dispatcher> d_;
};

TEST_P(LedgerModelTest, RandomSequencesKeepTheLedgerTrue) {
  std::minstd_rand random(GetParam());
  std::set<int> unnoticed;  // slots back up since the last change that drains
  int releases_refused = 0;
  int dispatches = 0;
  const int steps = Steps();
  for (int step = 0; step < steps; ++step) {
    const int64_t issue = 1 + static_cast<int64_t>(random() % kIssues);
    const int slot = static_cast<int>(random() % kSlots);
    const unsigned kind = random() % 100;
    std::string name = "step " + std::to_string(step) + ": ";
    bool drains = false;
    if (kind < 40) {
      name += "comment on #" + std::to_string(issue);
      d_->handleIssueComment(CommentEvent(issue, "/claude do " + std::to_string(step)));
      drains = true;  // a new request drains; a follow-up drains nothing but needs nothing
      for (const dispatcher::slotState& s : d_->SnapshotSlots()) {
        if (s.Status == "busy" && s.AssignedIssue == issue) drains = false;
      }
    } else if (kind < 52) {
      name += "stop #" + std::to_string(issue);
      // A stop after a stop on the same issue is a redelivery; make each
      // one a command of its own.
      d_->handleIssueComment(CommentEvent(issue, "/claude stop\nstep " + std::to_string(step)));
    } else if (kind < 72) {
      d_->WaitForBackgroundTasks();
      Replay(name + "before a release");
      const std::vector<dispatcher::slotState> before = d_->SnapshotSlots();
      std::optional<int64_t> named;
      const unsigned how = random() % 3;
      if (how == 1) named = before[slot].AssignedIssue;  // its own work
      if (how == 2) named = issue;                        // maybe late
      name += "release slot-" + std::to_string(slot + 1) +
              (named ? " naming #" + std::to_string(*named) : std::string(" unnamed"));
      const bool busy = before[slot].Status == "busy";
      const bool frees = !named || (busy && *named == before[slot].AssignedIssue);
      // The agent has finished: it holds nothing now, whatever comes next.
      if (frees) told_[slot].reset();
      const net::ServerResponse reply = Release(slot, named);
      if (named && busy && *named != before[slot].AssignedIssue) {
        ++releases_refused;
        EXPECT_EQ(reply.status, 409) << name;
        EXPECT_EQ(reply.body, "slot slot-" + std::to_string(slot + 1) + " is working on issue " +
                                  std::to_string(before[slot].AssignedIssue) + "\n");
      } else {
        EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
      }
      drains = frees;
    } else if (kind < 90) {
      const bool up = !up_[slot];
      name += std::string(up ? "up" : "down") + " slot-" + std::to_string(slot + 1);
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      SetUp(slot, up);
      if (up) unnoticed.insert(slot);
    } else if (kind < 97) {
      name += "closed PR #" + std::to_string(issue);
      d_->handlePullRequestClosed(dispatcher::wakeupEvent{
          .Event = "pull_request_closed", .Repo = kRepo, .Issue = issue, .Status = "closed"});
    } else {
      name += "restart";
      d_->WaitForBackgroundTasks();
      Replay(name + " (before)");
      for (int i = 0; i < kSlots; ++i) seen_on_[i] = told_[i];
      Restart(name);
      drains = true;
    }
    if (drains) unnoticed.clear();
    Check(name, unnoticed);
    if (HasFailure()) {
      ADD_FAILURE() << "stopped at " << name;
      return;
    }
  }
  for (const auto& slot : slots_) dispatches += static_cast<int>(slot->messages().size());
  const auto lines = log_.lines();
  const auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  };
  std::cout << "ledger model, seed " << GetParam() << ": " << steps << " steps, " << dispatches << " messages to slots, "
            << releases_refused << " late releases refused, " << count("dispatcher: queued issue=")
            << " queued, " << count("dispatcher: queue drain: assigned") << " drained, "
            << count("dispatcher: sticky slot") << " follow-ups kept for a slot, "
            << count("dispatcher: removed queued request") << " queued requests stopped\n";
  // Each kind of step did something, or the test proved little.
  EXPECT_GT(releases_refused, 10);
  EXPECT_GT(count("dispatcher: queue drain: assigned"), 10);
  EXPECT_GT(count("dispatcher: sticky slot"), 10);
  EXPECT_GT(count("dispatcher: removed queued request"), 10);
  EXPECT_GT(dispatches, steps / 4);
}

// A few sequences of their own; each seed is reproducible.
INSTANTIATE_TEST_SUITE_P(Seeds, LedgerModelTest, ::testing::Values(20261225u, 7u, 90210u));

}  // namespace
}  // namespace dispatcher_test
