// The dispatcher killed at random moments while events and releases flow,
// and restarted on the same state file each time: the file is always one
// whole earlier state, and no request that was acknowledged (answered, or
// told on its issue that it was queued) is lost.
#include <signal.h>

#include <atomic>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "dispatcher/state_file.h"
#include "reliability_fixture.h"

namespace {

using reliability::TryCall;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakeSlot;
using service_test::Queued;
using test_support::ReadFile;
using test_support::TempDir;

using namespace std::chrono_literals;

class CrashTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (int issue = 300; issue < 6000; ++issue) {
      forgejo_.SetReply("/api/v1/repos/ambrel/orvane/issues/" + std::to_string(issue) +
                            "/comments",
                        201, "{}");
    }
  }
};

// The issue numbers of every dispatch message in `messages`.
std::set<int64_t> Dispatched(const std::vector<std::string>& messages) {
  static const std::regex issue(R"("event":"dispatch",.*"issue":(\d+),)");
  std::set<int64_t> issues;
  for (const std::string& message : messages) {
    std::smatch match;
    if (std::regex_search(message, match, issue)) issues.insert(std::stoll(match[1]));
  }
  return issues;
}

TEST_F(CrashTest, KilledAtRandomItLosesNoAcknowledgedRequest) {
  TempDir dir;
  const std::string state_file = dir.path() + "/state.json";
  std::vector<std::unique_ptr<FakeSlot>> slots;
  std::vector<std::string> flags;
  for (const char* name : {"slot-1", "slot-2", "slot-3"}) {
    slots.push_back(std::make_unique<FakeSlot>(name));
    flags.push_back(slots.back()->flag());
  }
  const auto start = [&] {
    auto dispatcher = std::make_unique<DispatcherProcess>(
        0, RunArgs(0, flags, {"--state-file", state_file}), Options());
    EXPECT_TRUE(dispatcher->WaitReady()) << dispatcher->child().Stderr();
    return dispatcher;
  };

  std::minstd_rand random(20240611);
  std::atomic<int64_t> next_issue{300};
  std::mutex mu;
  std::set<int64_t> answered;  // /wakeup replied 200
  int saved_states = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<DispatcherProcess> dispatcher = start();
    const int port = dispatcher->port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          const int64_t issue = next_issue.fetch_add(1);
          if (issue >= 6000) return;
          const auto reply =
              TryCall(port, "POST", "/wakeup", CommentEvent(issue, "/claude job " + std::to_string(issue)), 15s);
          if (!reply) return;  // killed
          EXPECT_EQ(reply->status, 200);
          std::lock_guard lock(mu);
          answered.insert(issue);
        }
      });
    }
    clients.emplace_back([&, seed = random()] {
      std::minstd_rand pick(seed);
      while (!stop.load()) {
        const std::string body = "{\"slot\":\"slot-" + std::to_string(pick() % 3 + 1) + "\"}";
        if (!TryCall(port, "POST", "/slot/free", body, 15s)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pick() % 8));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
    dispatcher->child().Signal(SIGKILL);
    ASSERT_EQ(dispatcher->child().Wait(), -1);
    stop.store(true);
    for (std::thread& client : clients) client.join();

    const std::string text = ReadFile(state_file);
    if (text.empty()) continue;  // killed before the first save
    const auto state = dispatcher::decodeState(text);
    ASSERT_TRUE(state.ok()) << state.error().message() << "\n" << text;
    // Whole: the text is exactly what a save writes for that state.
    EXPECT_EQ(dispatcher::encodeState(state.value()), text);
    EXPECT_EQ(state.value().Slots.size(), 3u);
    ++saved_states;
  }
  ASSERT_GT(saved_states, 0);

  // One more start, with nothing flowing: what was acknowledged is with a
  // slot or still waiting.
  std::unique_ptr<DispatcherProcess> last = start();
  const std::string queue = last->Call("GET", "/queue").body;
  std::set<int64_t> acknowledged = answered;
  std::set<int64_t> refused;  // told the queue was full: answered, but owed nothing
  std::size_t told_queued = 0;
  for (const auto& request : forgejo_.requests()) {
    if (request.body.find(Queued().substr(0, 20)) == std::string::npos) continue;
    const std::size_t at = request.target.find("/issues/") + 8;
    const int64_t issue = std::stoll(request.target.substr(at));
    // The queue-full refusal starts as the queued acknowledgement does.
    if (request.body.find("the queue is full") != std::string::npos) {
      refused.insert(issue);
      continue;
    }
    acknowledged.insert(issue);
    ++told_queued;
  }
  for (int64_t issue : refused) acknowledged.erase(issue);
  std::set<int64_t> delivered;
  for (const auto& slot : slots) {
    for (int64_t issue : Dispatched(slot->messages())) delivered.insert(issue);
  }
  std::vector<int64_t> lost;
  for (int64_t issue : acknowledged) {
    if (!delivered.contains(issue) &&
        queue.find("\"issue\":" + std::to_string(issue) + ",") == std::string::npos) {
      lost.push_back(issue);
    }
  }
  EXPECT_EQ(lost, std::vector<int64_t>{}) << "queue after restart: " << queue;
  // The rounds did queue work, so the check above had something to find.
  EXPECT_GT(told_queued, 0u);
  std::cout << "acknowledged=" << acknowledged.size() << " told_queued=" << told_queued
            << " refused=" << refused.size() << " delivered=" << delivered.size() << " states=" << saved_states << "\n";
}

// The narrowest moment of the above, made to last: a drain has taken the
// oldest entry and waits on its slot while another release saves. A crash
// then must not find a state file without that entry.
TEST_F(CrashTest, KilledWhileADrainWaitsOnItsSlotKeepsTheEntry) {
  TempDir dir;
  const std::string state_file = dir.path() + "/state.json";
  FakeSlot one("slot-1");
  FakeSlot two("slot-2");
  const auto args = [&] {
    return RunArgs(0, {one.flag(), two.flag()}, {"--state-file", state_file});
  };
  auto dispatcher = std::make_unique<DispatcherProcess>(0, args(), Options());
  ASSERT_TRUE(dispatcher->WaitReady()) << dispatcher->child().Stderr();
  const int port = dispatcher->port();
  dispatcher->Deliver(CommentEvent(1, "/claude a"));
  dispatcher->Deliver(CommentEvent(2, "/claude b"));
  dispatcher->Deliver(CommentEvent(3, "/claude c"));
  ASSERT_TRUE(dispatcher->WaitForLog("dispatcher: queued issue=3 repo=ambrel/orvane (queue len=1)"));

  one.peer().SetDelay("/healthz", 4s);
  const std::size_t asked = one.peer().requests().size();
  ASSERT_EQ(dispatcher->Call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
  // The drain has the entry and waits for slot-1's answer.
  ASSERT_TRUE(one.peer().WaitForRequests(asked + 1));
  std::thread release([&] { (void)TryCall(port, "POST", "/slot/free", R"({"slot":"slot-2"})", 10s); });
  // A save that would leave the entry out is made at once if it is made.
  dispatcher->WaitForLog("dispatcher: slot slot-2 marked free", 1s);
  dispatcher->child().Signal(SIGKILL);
  ASSERT_EQ(dispatcher->child().Wait(), -1);
  release.join();
  EXPECT_EQ(one.messages().size() + two.messages().size(), 2u);  // 3 never reached a slot

  const auto state = dispatcher::decodeState(ReadFile(state_file));
  ASSERT_TRUE(state.ok()) << ReadFile(state_file);
  ASSERT_EQ(state.value().Queue.size(), 1u) << ReadFile(state_file);
  EXPECT_EQ(state.value().Queue[0].Evt.Issue, 3);

  // Restarted, the entry is handed out to whichever slot is free.
  one.peer().SetDelay("/healthz", 0ms);
  dispatcher = std::make_unique<DispatcherProcess>(0, args(), Options());
  ASSERT_TRUE(dispatcher->WaitReady()) << dispatcher->child().Stderr();
  EXPECT_TRUE(service_test::WaitUntil([&] {
    return dispatcher->child().Stderr().find(
               " dispatcher: queue drain: assigned issue=3 repo=ambrel/orvane to slot=slot-") !=
           std::string::npos;
  })) << dispatcher->child().Stderr();
}

}  // namespace
