// Thousands of requests on loopback against `dispatcher run` and
// `agent wakeup`: every request ends in exactly one outcome, and once the
// load is over memory, threads and descriptors come back to where they
// were.
#include <signal.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "reliability_fixture.h"

namespace {

using reliability::Figures;
using reliability::ProcessFigures;
using reliability::TryCall;
using service_test::ChildProcess;
using service_test::CommentEvent;
using service_test::DispatcherProcess;
using service_test::FakePeer;
using service_test::FakeSlot;
using service_test::LogMessages;
using service_test::WaitUntil;
using test_support::ReadFile;
using test_support::TempDir;

using namespace std::chrono_literals;

constexpr int64_t kFirstIssue = 1000;
constexpr int kEvents = 1000;
constexpr int kWarmUpEvents = 200;
constexpr int kSenders = 16;

// Memory may stay above its idle level by this much once a load is over:
// the allocator keeps freed pages of the threads' arenas for reuse (a few
// MiB at most for each of the handler threads, one per concurrent caller).
constexpr long kRssSlackKib = 24 * 1024;
// A second load of the same size finds the memory of the first to reuse, so
// it may add only noise: 4 MiB over a load of 1000 events and as many
// releases is 2 KiB a request.
constexpr long kGrowthPerLoadKib = 4 * 1024;

// Under a sanitizer the program's memory is the sanitizer's to manage (ASan
// holds freed blocks back, both keep shadow memory per thread), so the
// memory bounds say nothing there; every other check still holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#else
constexpr bool kMemoryIsOurs = true;
#endif

// Runs `work(i)` for i in [0, count) on `threads` threads.
template <typename Work>
void Spread(int count, int threads, Work work) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
}

// Waits until the process's threads and descriptors are down to `idle`
// (with `slack` descriptors more, for connections kept for reuse) and
// returns the figures then.
ProcessFigures Settle(pid_t pid, const ProcessFigures& idle, long fd_slack) {
  ProcessFigures now;
  WaitUntil(
      [&] {
        now = Figures(pid);
        return now.threads <= idle.threads && now.fds <= idle.fds + fd_slack;
      },
      40s);
  return now;
}

class LoadTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The warm-up, two loads and the third that a dispatcher growing in its
    // second may be given.
    for (int64_t issue = kFirstIssue; issue < kFirstIssue + kWarmUpEvents + 3 * kEvents;
         ++issue) {
      forgejo_.SetReply("/api/v1/repos/ambrel/orvane/issues/" + std::to_string(issue) +
                            "/comments",
                        201, "{}");
    }
  }
};

TEST_F(LoadTest, DispatcherAccountsForEveryRequestAndComesBackToIdle) {
  TempDir dir;
  std::vector<std::unique_ptr<FakeSlot>> slots;
  std::vector<std::string> flags;
  for (int i = 1; i <= 4; ++i) {
    slots.push_back(std::make_unique<FakeSlot>("slot-" + std::to_string(i)));
    flags.push_back(slots.back()->flag());
  }
  DispatcherProcess& dispatcher = Start(flags, {"--state-file", dir.path() + "/state.json"});
  const int port = dispatcher.port();
  const pid_t pid = dispatcher.child().pid();
  const auto release = [&](int slot) {
    const auto reply = TryCall(port, "POST", "/slot/free",
                               "{\"slot\":\"slot-" + std::to_string(slot % 4 + 1) + "\"}");
    EXPECT_TRUE(reply && reply->status == 200);
  };
  // Releases drain the queue one entry each; this goes on until it is empty.
  const auto drain_queue = [&] {
    return WaitUntil(
        [&] {
          for (int slot = 0; slot < 4; ++slot) release(slot);
          const auto queue = TryCall(port, "GET", "/queue");
          return queue && queue->body == "[]\n";
        },
        60s);
  };

  int64_t issue_base = kFirstIssue;
  std::atomic<long> peak_threads{0};
  // One load: events for fresh issues from many senders at once, each
  // sender releasing a slot after every event so that the queue stays
  // short and requests meet every outcome.
  const auto load = [&](int events) {
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done.load()) {
        peak_threads.store(std::max(peak_threads.load(), Figures(pid).threads));
        std::this_thread::sleep_for(5ms);
      }
    });
    Spread(events, kSenders, [&](int i) {
      const int64_t issue = issue_base + i;
      const auto reply = TryCall(port, "POST", "/wakeup",
                                 CommentEvent(issue, "/claude job " + std::to_string(issue)));
      EXPECT_TRUE(reply && reply->status == 200) << issue;
      release(i);
    });
    EXPECT_TRUE(drain_queue());
    done.store(true);
    watch.join();
    issue_base += events;
  };

  // Warm up: libraries loaded, connections to slots and Forgejo made.
  const ProcessFigures fresh = Figures(pid);
  load(kWarmUpEvents);
  const ProcessFigures idle = Figures(pid);
  const auto started = std::chrono::steady_clock::now();
  load(kEvents);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ProcessFigures after_first = Figures(pid);
  load(kEvents);
  ProcessFigures after_second = Figures(pid);
  // The heap may still be taking in the arenas of handler threads that
  // first ran in the second load; a leak grows with every load, so one more
  // load tells the two apart.
  if (kMemoryIsOurs && after_second.rss_kib > after_first.rss_kib + kGrowthPerLoadKib) {
    std::cout << "dispatcher: grew from " << after_first << " to " << after_second
              << "; one more load\n";
    after_first = after_second;
    load(kEvents);
    after_second = Figures(pid);
  }
  // Idle handler threads leave after 10 s. Each HTTP client keeps at most
  // 16 handles for reuse, each with a connection to every host it talked
  // to: 16 x 4 slots, 16 x 1 Forgejo.
  constexpr long kKeptConnections = 16 * 4 + 16;
  const ProcessFigures settled = Settle(pid, fresh, idle.fds - fresh.fds + kKeptConnections);
  std::cout << "dispatcher: " << kEvents << " events in " << seconds << " s; fresh " << fresh
            << "; warm " << idle << "; peak threads " << peak_threads.load() << "; after "
            << after_first << "; after again " << after_second << "; settled " << settled
            << "\n";

  EXPECT_LE(settled.threads, fresh.threads);
  EXPECT_LE(settled.fds, idle.fds + kKeptConnections);
  if (kMemoryIsOurs) {
    EXPECT_LE(settled.rss_kib, idle.rss_kib + kRssSlackKib);
    EXPECT_LE(after_second.rss_kib, after_first.rss_kib + kGrowthPerLoadKib);
  }

  // Every request ended one way: assigned at once, or queued and then
  // handed out by a drain (perhaps another request's, before its own
  // handler found it gone from the queue, so without a queued line); each
  // reached exactly one slot exactly once.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::size_t dispatched = 0;
        for (const auto& slot : slots) dispatched += slot->messages().size();
        return dispatched == static_cast<std::size_t>(issue_base - kFirstIssue);
      },
      10s));
  static const std::regex outcome(
      R"(^dispatcher: (assigned|queued|queue drain: assigned) issue=(\d+) )");
  std::map<int64_t, std::string> outcomes;
  std::vector<std::string> other_lines;
  for (const std::string& line : dispatcher.Log()) {
    std::smatch match;
    if (std::regex_search(line, match, outcome)) {
      outcomes[std::stoll(match[2])] += match[1].str() + ";";
    } else if (line.find("marked free") == std::string::npos) {
      other_lines.push_back(line);
    }
  }
  std::size_t queued = 0;
  for (int64_t issue = kFirstIssue; issue < issue_base; ++issue) {
    // A drain may log its hand-over before the request's own queued line.
    const std::string& seen = outcomes[issue];
    EXPECT_TRUE(seen == "assigned;" || seen == "queued;queue drain: assigned;" ||
                seen == "queue drain: assigned;queued;" || seen == "queue drain: assigned;")
        << issue << ": " << seen;
    if (seen != "assigned;") ++queued;
  }
  std::map<int64_t, int> received;
  static const std::regex issue_member(R"("issue":(\d+),)");
  for (const auto& slot : slots) {
    for (const std::string& message : slot->messages()) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(message, match, issue_member)) << message;
      ++received[std::stoll(match[1])];
    }
  }
  EXPECT_EQ(received.size(), static_cast<std::size_t>(issue_base - kFirstIssue));
  for (const auto& [issue, count] : received) EXPECT_EQ(count, 1) << issue;
  // Start-up lines (the open-access warning, registered, listening),
  // nothing else: no failed call, save or comment.
  EXPECT_EQ(other_lines.size(), 3u)
      << other_lines[std::min<std::size_t>(3, other_lines.size() - 1)];
  std::cout << "queued then drained: " << queued << " of " << issue_base - kFirstIssue << "\n";
}

TEST_F(LoadTest, WakeupListenerKeepsEveryNotificationOnce) {
  TempDir dir;
  const std::string log = dir.path() + "/wakeup.log";
  FakePeer relay({"/register"});
  ChildProcess listener(test_support::OrvaneArgv({"agent", "wakeup", "--all", "--port", "0",
                                                  "--url", "U", "--relay", relay.url(),
                                                  "--log-file", log}));
  const int port = listener.WaitForPrintedPort("wakeup listener ready on :").value_or(0);
  ASSERT_NE(port, 0) << listener.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return TryCall(port, "GET", "/healthz", "", 1s).has_value(); }));
  const pid_t pid = listener.pid();

  constexpr int kPosts = 10000;
  const std::string padding(200, 'p');
  const auto body = [&](int n) {
    return R"({"event":"dispatch","n":)" + std::to_string(n) + R"(,"pad":")" + padding + "\"}";
  };
  static const std::regex number(R"("n":(\d+),)");
  std::map<int, int> collected;  // n -> times seen in /pending
  const auto take_pending = [&] {
    const auto reply = TryCall(port, "GET", "/pending");
    ASSERT_TRUE(reply && reply->status == 200);
    for (std::sregex_iterator it(reply->body.begin(), reply->body.end(), number), end;
         it != end; ++it) {
      ++collected[std::stoi((*it)[1])];
    }
  };
  int next = 0;
  // One burst of posts from many senders while /pending is taken again and
  // again.
  const auto burst = [&](int posts) {
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done.load()) {
        take_pending();
        std::this_thread::sleep_for(10ms);
      }
    });
    Spread(posts, kSenders, [&](int i) {
      const auto reply = TryCall(port, "POST", "/wakeup", body(next + i));
      EXPECT_TRUE(reply && reply->status == 200) << i;
    });
    done.store(true);
    poller.join();
    take_pending();
    next += posts;
  };

  burst(200);  // warm-up
  const ProcessFigures idle = Figures(pid);
  burst(kPosts);
  const ProcessFigures after_first = Settle(pid, idle, 0);
  burst(kPosts);
  const ProcessFigures after_second = Settle(pid, idle, 0);
  std::cout << "listener: idle " << idle << "; after " << after_first << "; after again "
            << after_second << "\n";
  EXPECT_LE(after_first.threads, idle.threads);
  EXPECT_LE(after_second.fds, idle.fds);
  if (kMemoryIsOurs) {
    EXPECT_LE(after_first.rss_kib, idle.rss_kib + kRssSlackKib);
    EXPECT_LE(after_second.rss_kib, after_first.rss_kib + kGrowthPerLoadKib);
  }

  // Every notification was taken from /pending once and written once.
  EXPECT_EQ(collected.size(), static_cast<std::size_t>(next));
  for (const auto& [n, times] : collected) ASSERT_EQ(times, 1) << n;
  const std::string text = ReadFile(log);
  std::map<int, int> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unfinished last line";
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, number)) << line;
    const int n = std::stoi(match[1]);
    ASSERT_EQ(line, "WAKEUP " + body(n));
    ++lines[n];
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(next));
  for (const auto& [n, times] : lines) ASSERT_EQ(times, 1) << n;

  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

}  // namespace
