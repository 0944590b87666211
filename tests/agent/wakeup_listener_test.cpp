#include "agent/wakeup_listener.h"

#include <atomic>

#include <gtest/gtest.h>

namespace agent {
namespace {

PendingList Pending(const std::vector<std::string>& bodies) {
  PendingList list;
  for (const std::string& body : bodies) list.Add(body);
  return list;
}

TEST(PendingReplyTest, CompactsJsonAndQuotesTheRest) {
  EXPECT_EQ(pendingReplyBody({}), "[]\n");
  EXPECT_EQ(pendingReplyBody(Pending({" {\"event\" : \"dispatch\", \"t\":\"<b>\"}", "[1, 2]"})),
            "[{\"event\":\"dispatch\",\"t\":\"\\u003cb\\u003e\"},[1,2]]\n");
  // Nothing taken from the list may be lost: text that is not JSON comes back
  // as a JSON string.
  EXPECT_EQ(pendingReplyBody(Pending({"not json\n", "", "{\"a\":1}", ""})),
            "[\"not json\\n\",\"\",{\"a\":1},\"\"]\n");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(PendingListTest, KeepsEveryBodyInOrderAcrossBlocks) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; ++i) bodies.push_back(std::to_string(i) + std::string(500, 'x'));
  bodies.insert(bodies.begin() + 1000, std::string(3 << 20, 'y'));  // larger than a block
  bodies.push_back("");
  PendingList list;
  for (const std::string& body : bodies) list.Add(body);
  EXPECT_EQ(list.size(), bodies.size());
  std::vector<std::string> seen;
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_TRUE(seen == bodies);
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

TEST(PendingListTest, DropsTheOldestBeyondItsBound) {
  PendingList list;
  std::vector<std::string> bodies;
  std::size_t dropped = 0;
  // Bodies of 400 bytes against a bound of 1000: two fit, and blocks of
  // dropped bodies are let go along the way.
  for (int i = 0; i < 10000; ++i) {
    bodies.push_back(std::to_string(i) + std::string(400 - std::to_string(i).size(), 'x'));
    dropped += list.Add(bodies.back(), 1000);
  }
  EXPECT_EQ(dropped, 9998u);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.bytes(), 800u);
  std::vector<std::string> seen;
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_EQ(seen, (std::vector<std::string>{bodies[9998], bodies[9999]}));
  // A body larger than the bound alone is still kept, as the only one.
  EXPECT_EQ(list.Add(std::string(2000, 'y'), 1000), 2u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Add("z", 1000), 1u);
  seen.clear();
  list.ForEach([&](std::string_view body) { seen.emplace_back(body); });
  EXPECT_EQ(seen, std::vector<std::string>{"z"});
}

}  // namespace
}  // namespace agent

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace agent {
namespace {

// The bodies of a /pending reply made of bodies that are not JSON (so each
// comes back as a plain JSON string).
std::vector<std::string> QuotedBodies(const std::string& reply) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = reply.find('"', at)) != std::string::npos) {
    const std::size_t end = reply.find('"', at + 1);
    bodies.push_back(reply.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return bodies;
}

// Threads adding at once, one taking /pending meanwhile: the log and the
// lists taken show every body once, in one and the same order, each
// thread's in the order it added them, and a body added after another was
// added (on another thread) after it.
TEST(WakeupListenerTest, LogAndPendingShowOneArrivalOrderUnderConcurrentAdds) {
  char path[] = "/tmp/wakeup_listener_test_XXXXXX";
  const int out = mkstemp(path);
  ASSERT_GE(out, 0);
  std::remove(path);
  const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  std::vector<std::string> taken;
  {
    WakeupLogWriter log(out, err);
    {
      WakeupListener listener("", {}, log);
      net::ServerRequest take;
      take.method = "GET";
      take.from_loopback = true;
      std::atomic<bool> done{false};
      std::thread taker([&] {
        while (!done.load()) {
          for (std::string& body : QuotedBodies(listener.HandlePending(take).body)) {
            taken.push_back(std::move(body));
          }
        }
      });
      std::vector<std::thread> adders;
      for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([&listener, t] {
          for (int n = 0; n < kEach; ++n) {
            std::string body = std::to_string(t);
            body.insert(0, 1, 't');
            body += '-';
            body += std::to_string(n);
            listener.Add(body);
          }
        });
      }
      for (std::thread& adder : adders) adder.join();
      // Sequenced one after the other on two fresh threads.
      std::thread([&] { listener.Add("before"); }).join();
      std::thread([&] { listener.Add("after"); }).join();
      done = true;
      taker.join();
      for (std::string& body : QuotedBodies(listener.HandlePending(take).body)) {
        taken.push_back(std::move(body));
      }
    }
    EXPECT_TRUE(log.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  std::ifstream file("/proc/self/fd/" + std::to_string(out));
  std::vector<std::string> logged;
  for (std::string line; std::getline(file, line);) {
    ASSERT_EQ(line.rfind("WAKEUP ", 0), 0u) << line;
    logged.push_back(line.substr(7));
  }
  close(out);
  close(err);

  ASSERT_EQ(logged.size(), std::size_t{kThreads * kEach + 2});
  EXPECT_TRUE(logged == taken);
  std::map<std::string, int> next;
  for (const std::string& body : logged) {
    const std::size_t dash = body.find('-');
    if (dash == std::string::npos) continue;
    EXPECT_EQ(std::stoi(body.substr(dash + 1)), next[body.substr(0, dash)]++) << body;
  }
  EXPECT_EQ(logged[logged.size() - 2], "before");
  EXPECT_EQ(logged.back(), "after");
}

}  // namespace
}  // namespace agent
