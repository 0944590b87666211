/*
 * Feeds PrintedPort a table of captured texts and checks which of them yield a port.
 */
#include "support/child_process.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace test_support {
namespace {

TEST(PrintedPortTest, ReadsThePortOfTheFirstListeningLine) {
  const std::string prefix = "dispatcher: listening on :";
  struct Case {
    std::string text;
    std::optional<int> port;
  };
  // The rows probe the edges: 65535 is a port, 0 and 65536 are not, and "41234" counts only once
  // the line feed has come, because a text read while the child writes may stop in the middle of
  // the number.
  const Case cases[] = {
      {"2026/12/16 14:00:00 dispatcher: listening on :41234\n", 41234},
      {"a\ndispatcher: listening on :1\nb\n", 1},
      {"dispatcher: listening on :65535\n", 65535},
      {"dispatcher: listening on :7\ndispatcher: listening on :8\n", 7},
      {"dispatcher: listening on :41234", std::nullopt},  // line not ended yet
      {"dispatcher: listening on :\n", std::nullopt},
      {"dispatcher: listening on :0\n", std::nullopt},
      {"dispatcher: listening on :65536\n", std::nullopt},
      {"dispatcher: listening on :123456\n", std::nullopt},
      {"dispatcher: listening on :12a\n", std::nullopt},
      {"dispatcher: listening on : 12\n", std::nullopt},
      {"dispatcher: listening on :41234 (no relay: polling Forgejo every 30s)\n", 41234},
      {"dispatcher: listening on :41234 (no relay", std::nullopt},  // line not ended yet
      {"dispatcher: listening on :12a (x)\n", std::nullopt},
      {"wakeup listener ready on :41234\n", std::nullopt},
      {"", std::nullopt},
  };
  // The text goes into the failure message, since the rows carry no names.
  for (const Case& c : cases) {
    EXPECT_EQ(PrintedPort(c.text, prefix), c.port) << c.text;
  }
}

}  // namespace
}  // namespace test_support
