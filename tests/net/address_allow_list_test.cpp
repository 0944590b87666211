/*
 * Checks which callers a parsed network list lets through, and how a filter built on such a list
 * answers and reports the ones it turns away. Two tests feed text to AddressAllowList::Parse() and
 * look either at the verdict of Allows() or at the error text. The third wraps a list in a
 * CallerFilter with a report callback and a clock the test moves by hand, so the reporting
 * interval is covered without sleeping.
 */
#include "net/address_allow_list.h"

#include <gtest/gtest.h>

#include "net/caller_filter.h"

namespace {

TEST(AddressAllowListTest, JudgesCallersByNetwork) {
  const struct {
    // A caller needs to match just one entry. The prefix decides how much is compared: /25 with a
    // last byte of 200 covers 128 to 255, so 129 passes and 127 does not.
    std::vector<std::string> list;
    std::string caller;
    bool allowed;
  } cases[] = {
      {{}, "203.0.113.9", true},  // no list: open
      {{"192.0.2.0/24"}, "192.0.2.77", true},
      {{"192.0.2.0/24"}, "192.0.3.1", false},
      {{"192.0.2.5"}, "192.0.2.5", true},  // a bare address is that one address
      {{"192.0.2.5"}, "192.0.2.6", false},
      {{"192.0.2.5/32"}, "192.0.2.5", true},
      {{"192.0.2.5/32"}, "192.0.2.4", false},
      {{"192.0.2.200/25"}, "192.0.2.129", true},  // bits below the prefix ignored
      {{"192.0.2.200/25"}, "192.0.2.127", false},
      {{"10.0.0.0/9"}, "10.127.255.255", true},
      {{"10.0.0.0/9"}, "10.128.0.0", false},
      {{"0.0.0.0/0"}, "198.51.100.1", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},  // an IPv4 network holds no IPv6 caller
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "198.51.100.1", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"2001:db8::1/128"}, "2001:db8::1", true},
      {{"2001:db8::1/128"}, "2001:db8::2", false},
      {{"2001:db8::1"}, "2001:db8:0:0:0:0:0:1", true},
      // Mapped IPv6 callers are judged as their IPv4 address.
      {{"192.0.2.0/24"}, "::ffff:192.0.2.1", true},
      {{"192.0.2.0/24"}, "::ffff:192.0.3.1", false},
      {{"::ffff:192.0.2.0/120"}, "192.0.2.9", true},
      {{"::ffff:192.0.2.0/120"}, "192.0.3.9", false},
      {{"::ffff:0:0/96"}, "203.0.113.1", true},
      // Loopback always passes; a zone is ignored; garbage never passes.
      {{"192.0.2.0/24"}, "127.0.0.1", true},
      {{"192.0.2.0/24"}, "127.9.9.9", true},
      {{"192.0.2.0/24"}, "::1", true},
      {{"192.0.2.0/24"}, "::ffff:127.0.0.1", true},
      {{"fe80::/10"}, "fe80::1%eth0", true},
      {{"192.0.2.0/24"}, "", false},
      {{"192.0.2.0/24"}, "not-an-address", false},
      {{"192.0.2.0/24", "2001:db8::/32"}, "2001:db8::9", true},
  };
  for (const auto& c : cases) {
    util::Result<net::AddressAllowList> list = net::AddressAllowList::Parse(c.list);
    ASSERT_TRUE(list.ok()) << ::testing::PrintToString(c.list) << ": " << list.error().message();
    EXPECT_EQ(list.value().Allows(c.caller), c.allowed)
        << ::testing::PrintToString(c.list) << " " << c.caller;
  }
}

TEST(AddressAllowListTest, MalformedNetworksAreNamed) {
  for (const std::string text :
       {"", "/", "/8", "10.0.0.0/", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/+8",
        "10.0.0.0/8x", "10.0.0.0/ 8", "10.0.0/8", "10.0.0.256", "example.com", "10.0.0.0/8/8",
        "2001:db8:::/32", "fe80::1%eth0", " 10.0.0.1", "10.0.0.0/0008"}) {
    // The valid entry in front shows that one bad entry fails the whole list, and that the error
    // quotes the bad one, not the first.
    util::Result<net::AddressAllowList> list = net::AddressAllowList::Parse({"::1", text});
    ASSERT_FALSE(list.ok()) << text;
    EXPECT_EQ(list.error().message(),
              "invalid network \"" + text + "\" (want an address or CIDR)");
  }
}

TEST(CallerFilterTest, RefusesOutsidersAndReportsEachAddressOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point();
  std::vector<std::string> reports;
  net::CallerFilter filter(net::AddressAllowList::Parse({"192.0.2.0/24"}).value(),
                           [&](const std::string& address) { reports.push_back(address); },
                           std::chrono::seconds(60), [&] { return now; });
  // Screen() gives back a response for a refused caller and nothing for one that may go on, so a
  // false result below means the caller passed.
  auto screen = [&](const std::string& address, bool loopback = false) {
    net::ServerRequest request;
    request.remote_address = address;
    request.from_loopback = loopback;
    return filter.Screen(request);
  };
  EXPECT_FALSE(screen("192.0.2.1"));
  EXPECT_FALSE(screen("127.0.0.1", true));
  const auto refused = screen("198.51.100.7");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "forbidden\n");
  EXPECT_TRUE(screen("198.51.100.7"));
  EXPECT_TRUE(screen("198.51.100.8"));
  // 59 s is still inside the 60 s interval: the caller is refused again but not reported.
  now += std::chrono::seconds(59);
  EXPECT_TRUE(screen("198.51.100.7"));
  EXPECT_EQ(reports, (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
  // Exactly 60 s after its first report the address is reported again. The refusal at 59 s did not
  // restart the interval, or this report would be missing.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(screen("198.51.100.7"));
  EXPECT_EQ(reports,
            (std::vector<std::string>{"198.51.100.7", "198.51.100.8", "198.51.100.7"}));
}

}  // namespace
