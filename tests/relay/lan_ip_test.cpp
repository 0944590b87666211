#include "relay/lan_ip.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
const Bytes kIPv6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

TEST(LanIPTest, PicksFirstUsableAddressInOrder) {
  const struct {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    std::string want;  // empty: the "no address" error
  } cases[] = {
      {"loopback interface skipped",
       {{"lo", true, true, {{127, 0, 0, 1}}}, {"eth0", true, false, {{192, 0, 2, 10}}}},
       "192.0.2.10"},
      {"down interface skipped",
       {{"eth0", false, false, {{10, 0, 0, 1}}}, {"eth1", true, false, {{10, 0, 0, 2}}}},
       "10.0.0.2"},
      {"interface order before address order",
       {{"eth0", true, false, {kIPv6, {10, 0, 0, 1}}}, {"eth1", true, false, {{10, 0, 0, 2}}}},
       "10.0.0.1"},
      {"mapped address is IPv4", {{"tun0", true, false, {kIPv6, kMapped}}}, "10.1.2.3"},
      {"loopback addresses skipped on other interfaces",
       {{"eth0", true, false, {{127, 1, 2, 3}, kIPv6Loopback, kMappedLoopback, {172, 16, 0, 9}}}},
       "172.16.0.9"},
      {"link-local kept", {{"eth0", true, false, {{169, 254, 3, 4}}}}, "169.254.3.4"},
      {"only IPv6", {{"eth0", true, false, {kIPv6}}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    const util::Result<std::string> got = firstLanIPv4(c.interfaces);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.want) << c.name;
    }
  }
}

TEST(LanIPTest, ListsThisMachinesInterfaces) {
  const auto interfaces = listNetworkInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  bool saw_loopback = false;
  for (const NetworkInterface& interface : interfaces.value()) {
    if (interface.loopback) saw_loopback = true;
  }
  EXPECT_TRUE(saw_loopback);
}

}  // namespace
}  // namespace relay
