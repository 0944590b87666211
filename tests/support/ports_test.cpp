/*
 * Draws ports from UnusedPort in bulk and checks each against the promised range, against the
 * ports drawn before it, and by really listening on it. The range check reads the same kernel
 * setting that the promise names, so it follows the machine it runs on.
 */
#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace test_support {
namespace {

int EphemeralStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  // A file that cannot be read leaves 0 here, which the ASSERT_GT on this value then turns into a
  // failure.
  range >> first;
  return first;
}

// Binds and listens on 0.0.0.0:port, as orvane does; true when that worked.
bool ListenAll(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = fd >= 0 &&
                     bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd, 1) == 0;
  // Closing releases the port again, so the probe itself keeps none of them taken.
  if (fd >= 0) close(fd);
  return bound;
}

TEST(UnusedPortTest, LiesBelowTheEphemeralRangeAndAwayFromRealPorts) {
  const int ephemeral_start = EphemeralStart();
  ASSERT_GT(ephemeral_start, 22000) << "an ephemeral range this low is not covered";
  for (int i = 0; i < 50; ++i) {
    const int port = UnusedPort();
    EXPECT_GE(port, 21000);
    EXPECT_LT(port, ephemeral_start);
  }
}

TEST(UnusedPortTest, IsFreeToListenOnAndNeverHandedOutTwice) {
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int port = UnusedPort();
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    EXPECT_TRUE(ListenAll(port)) << port;
  }
}

}  // namespace
}  // namespace test_support
