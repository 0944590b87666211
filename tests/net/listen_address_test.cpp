/*
 * Runs ParseListenAddress over two tables: addresses that split into a host and a port, and
 * addresses refused with an exact message. The address is printed with a mismatch to tell the rows
 * apart.
 */
#include "net/listen_address.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(ListenAddressTest, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  // Host and port may each be empty, an empty port reading as 0, but the colon between them must
  // be there. Brackets let a host hold colons and are stripped, so [::1]:65535 gives ::1.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080}, {"0.0.0.0:0", "0.0.0.0", 0},
      {":19999", "", 19999},                  {"localhost:", "localhost", 0},
      {"[::1]:65535", "::1", 65535},          {"[]:1", "", 1},
      {"host.example:80", "host.example", 80},
  };
  for (const Case& c : cases) {
    util::Result<ListenAddress> parsed = ParseListenAddress(c.address);
    ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value().host, c.host) << c.address;
    EXPECT_EQ(parsed.value().port, c.port) << c.address;
  }
}

TEST(ListenAddressTest, RefusesWithTheReasonAlone) {
  struct Case {
    const char* address;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"[::1:80", "too many colons in address"},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"127.0.0.1:-1", "invalid port \"-1\""},
      {"127.0.0.1:80 ", "invalid port \"80 \""},
  };
  for (const Case& c : cases) {
    util::Result<ListenAddress> parsed = ParseListenAddress(c.address);
    ASSERT_FALSE(parsed.ok()) << c.address;
    // The whole message is compared, so one that also quoted the address would fail.
    EXPECT_EQ(parsed.error().message(), c.reason) << c.address;
  }
}

}  // namespace
}  // namespace net
