/*
 * Runs small functions through util::RunForked and checks what the calling process gets to see of
 * them: the util::Error they return, or a message saying how the child ended. The cases cover
 * results that come back, writes to memory that must stay in the child, and children that die or
 * overrun their limit.
 */
#include "util/forked_call.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Changed by work in the child only: the parent's copy must keep its value.
int touched_by_child = 0;

TEST(RunForkedTest, CarriesTheChildsResultBack) {
  const std::string long_message(200 << 10, 'x');  // more than a pipe holds at once
  const struct {
    const char* name;
    std::function<util::Error()> work;
    bool ok;
    std::string message;
  } cases[] = {
      {"success", [] { return util::Error(); }, true, ""},
      {"error", [] { return util::Error("relay returned HTTP 502: bad gateway"); }, false,
       "relay returned HTTP 502: bad gateway"},
      {"long error", [&] { return util::Error(long_message); }, false, long_message},
      {"error without words", [] { return util::Error(""); }, false, ""},
      {"exception", []() -> util::Error { throw std::runtime_error("thrown"); }, false, "thrown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Error result = util::RunForked(c.work, milliseconds(10'000));
    // An empty message alone does not mean success: the first and fourth rows both carry "" and
    // differ only in ok().
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result.message(), c.message);
  }
}

TEST(RunForkedTest, WorkChangesNothingInThisProcess) {
  const util::Error result = util::RunForked(
      [] {
        touched_by_child = 1;
        // The child reads its own write back, so the parent's 0 below shows separate memory and
        // not work that was skipped.
        return touched_by_child == 1 ? util::Error() : util::Error("not set");
      },
      milliseconds(10'000));
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(touched_by_child, 0);
}

TEST(RunForkedTest, AChildThatDiesOrHangsFails) {
  const auto killed = []() -> util::Error {
    kill(getpid(), SIGKILL);
    return util::Error();
  };
  EXPECT_EQ(util::RunForked(killed, milliseconds(10'000)).message(), "signal: killed");
  EXPECT_EQ(util::RunForked([]() -> util::Error { _exit(3); }, milliseconds(10'000)).message(),
            "exit status 3");

  const auto start = std::chrono::steady_clock::now();
  const util::Error hung = util::RunForked(
      [] {
        // Longer than the 20 seconds allowed below, so a call that sat out the sleep would fail.
        sleep(30);
        return util::Error();
      },
      milliseconds(200));
  EXPECT_EQ(hung.message(), "timed out after 200ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
