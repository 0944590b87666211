// Many assignments, stops, releases and drains at once against slots that
// answer slowly or fail at random. Whatever the interleaving, no slot may be
// handed a second issue while it works on one, every request must end in
// exactly one outcome, and no queued request may be lost or duplicated.
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/event_json.h"
#include "dispatcher/state_file.h"
#include "dispatcher_fixture.h"
#include "net/http_server.h"
#include "util/json_read.h"

namespace dispatcher_test {
namespace {

// A listener that keeps the agent's view: the issue it works on. It fails
// identity checks and dispatches at random, never a stop.
class AgentSlot {
 public:
  explicit AgentSlot(std::string name, unsigned seed)
      : name_(std::move(name)),
        random_(seed),
        server_(net::ServerOptions{.address = "127.0.0.1:0", .io_threads = 1}) {
    server_.Handle(
        "/healthz", [this](const net::ServerRequest&) { return Healthz(); }, net::HandlerKind::kMayBlock);
    server_.Handle(
        "/wakeup", [this](const net::ServerRequest& request) { return Wakeup(request.body); },
        net::HandlerKind::kMayBlock);
    if (util::Error failed = server_.Listen()) throw std::runtime_error(failed.message());
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~AgentSlot() {
    server_.Close();
    serving_.join();
  }

  dispatcher::SlotConfig config() const {
    return {.Name = name_, .URL = "http://127.0.0.1:" + std::to_string(server_.port())};
  }

  // The agent finishing: between these two calls the dispatcher frees the
  // slot. The agent turns new work away meanwhile, so that what it holds
  // afterwards is what the dispatcher believes: nothing.
  void BeginRelease() {
    std::lock_guard<std::mutex> lock(mu_);
    releasing_ = true;
  }
  void EndRelease() {
    std::lock_guard<std::mutex> lock(mu_);
    current_.reset();
    releasing_ = false;
  }

  // The issue of the last dispatch the agent accepted.
  std::optional<int64_t> current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }

  std::optional<int64_t> last_dispatch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_dispatch_;
  }
  int violations() const { return violations_; }
  // The intents of every dispatch accepted, oldest first.
  std::vector<std::string> intents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return intents_;
  }

 private:
  void Pause() {
    std::unique_lock<std::mutex> lock(mu_);
    const int ms = static_cast<int>(random_() % 15);
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  bool FailNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return random_() % 8 == 0;
  }

  net::ServerResponse Healthz() {
    Pause();
    if (FailNow()) return net::TextReply(503, "not now");
    return net::JsonReply(R"({"status":"ok","slot":")" + name_ + "\"}\n");
  }

  net::ServerResponse Wakeup(const std::string& body) {
    Pause();
    // Dispatch and stop messages are events with an issue.
    dispatcher::wakeupEvent message;
    if (util::DecodeJson(body, message)) return net::TextReply(400, "bad");
    const std::string& event = message.Event;
    const int64_t issue = message.Issue;
    if (event == "dispatch" && FailNow()) return net::TextReply(500, "refused");
    std::lock_guard<std::mutex> lock(mu_);
    if (event == "dispatch") {
      if (releasing_) return net::TextReply(503, "finishing");
      last_dispatch_ = issue;
      const std::size_t at = body.find(R"("intent":")");
      intents_.push_back(body.substr(at + 10, body.find('"', at + 10) - at - 10));
      if (current_ && *current_ != issue) ++violations_;
      current_ = issue;
    } else if (event == "stop") {
      if (current_ != issue) ++violations_;
      current_.reset();
    }
    return {};
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::minstd_rand random_;
  std::optional<int64_t> current_;
  std::optional<int64_t> last_dispatch_;
  std::vector<std::string> intents_;
  bool releasing_ = false;
  std::atomic<int> violations_{0};
  net::HttpServer server_;
  std::thread serving_;
};

int CountLinesWith(const std::vector<std::string>& lines, const std::string& start) {
  int count = 0;
  for (const std::string& line : lines) count += line.rfind(start, 0) == 0;
  return count;
}

void WaitUntilBusyOnCurrentIssue(dispatcher::Dispatcher& d, const AgentSlot& agent) {
  for (int i = 0; i < 5000; ++i) {
    const std::optional<int64_t> current = agent.current();
    if (!current) return;
    for (const dispatcher::slotState& slot : d.SnapshotSlots()) {
      if (slot.Config.Name == agent.config().Name && slot.Status == "busy" &&
          slot.AssignedIssue == *current) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(DispatcherTest, ConcurrentWorkNeverDoubleAssignsOrLosesRequests) {
  constexpr int kSlots = 4;
  constexpr int kRequesters = 4;
  constexpr int kRequestsEach = 40;
  std::vector<std::unique_ptr<AgentSlot>> agents;
  std::vector<dispatcher::SlotConfig> configs;
  for (int i = 0; i < kSlots; ++i) {
    agents.push_back(std::make_unique<AgentSlot>("slot-" + std::to_string(i + 1), 17u * (i + 1)));
    configs.push_back(agents.back()->config());
  }
  auto d = Make(configs);

  std::atomic<bool> requests_done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequesters; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(100 + t);
      for (int i = 0; i < kRequestsEach; ++i) {
        // A small range of issues, so follow-ups and queue updates happen.
        const int64_t issue = 1 + static_cast<int64_t>(random() % 12);
        d->dispatchIssue(CommentEvent(issue), "work " + std::to_string(t) + "/" + std::to_string(i));
      }
    });
  }
  std::thread stopper([&] {
    std::minstd_rand random(7);
    while (!requests_done) {
      d->stopSlotForIssue(kRepo, 1 + static_cast<int64_t>(random() % 12));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
  });
  std::thread releaser([&] {
    std::minstd_rand random(8);
    while (!requests_done) {
      AgentSlot& agent = *agents[random() % kSlots];
      agent.BeginRelease();
      // A drain marks its slot busy only after the slot accepted the work;
      // an agent cannot finish that work before the dispatcher knows of it.
      WaitUntilBusyOnCurrentIssue(*d, agent);
      d->releaseSlot(agent.config().Name);
      agent.EndRelease();
      d->startDrain();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
  });
  std::thread drainer([&] {
    while (!requests_done) {
      d->startDrain();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (std::thread& thread : threads) thread.join();
  requests_done = true;
  stopper.join();
  releaser.join();
  drainer.join();
  d->WaitForBackgroundTasks();

  for (const auto& agent : agents) EXPECT_EQ(agent->violations(), 0);

  const auto lines = log_.lines();
  const int assigned = CountLinesWith(lines, "dispatcher: assigned issue=");
  const int follow_ups = CountLinesWith(lines, "dispatcher: routed follow-up");
  const int queued = CountLinesWith(lines, "dispatcher: queued issue=");
  const int drained = CountLinesWith(lines, "dispatcher: queue drain: assigned");
  // No request reached an agent twice: every intent is a request's own.
  std::map<std::string, int> accepted;
  for (const auto& agent : agents) {
    for (const std::string& intent : agent->intents()) ++accepted[intent];
  }
  for (const auto& [intent, times] : accepted) EXPECT_EQ(times, 1) << intent;
  // Every delivery the log tells of reached an agent.
  int deliveries = 0;
  for (const auto& [intent, times] : accepted) deliveries += times;
  EXPECT_EQ(assigned + drained + follow_ups, deliveries);
  // Some of each, or the test proved little.
  EXPECT_GT(assigned, 0);
  EXPECT_GT(queued, 0);
  EXPECT_GT(drained, 0);

  // At rest, every busy slot's agent last accepted work on that issue.
  for (const dispatcher::slotState& slot : d->SnapshotSlots()) {
    const AgentSlot& agent = *agents[std::stoi(slot.Config.Name.substr(5)) - 1];
    if (slot.Status == "busy") {
      EXPECT_EQ(agent.last_dispatch(), slot.AssignedIssue) << slot.Config.Name;
    }
  }
  // And the file holds the final state.
  auto saved = dispatcher::decodeState(stateText());
  ASSERT_TRUE(saved.ok());
  dispatcher::dispatcherState memory;
  const auto queue = d->SnapshotQueue();
  memory.Queue.assign(queue.begin(), queue.end());
  for (const dispatcher::slotState& slot : d->SnapshotSlots()) {
    if (!slot.followUps.empty()) memory.FollowUps[slot.Config.Name] = slot.followUps;
  }
  saved.value().Slots.clear();
  saved.value().OwnComments.clear();  // every acknowledgement adds one
  EXPECT_EQ(dispatcher::encodeState(saved.value()), dispatcher::encodeState(memory));
}

}  // namespace
}  // namespace dispatcher_test
