// Which callers may reach an endpoint open to the network: a list of
// networks in CIDR form, IPv4 and IPv6, plus this machine's loopback.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace net {

// One network: an address and how many leading bits of it count. IPv4
// networks keep their 4 bytes at the front of `bytes`.
struct IpNetwork {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
  int prefix = 0;
};

// Reads "192.0.2.0/24", "2001:db8::/32" or a bare address (that address
// alone). Bits below the prefix are ignored. An IPv4-mapped IPv6 network of
// prefix 96 or more is the IPv4 network it maps. Fails naming `text` when
// it is neither.
util::Result<IpNetwork> ParseNetwork(std::string_view text);

class AddressAllowList {
 public:
  // An empty list: every caller is allowed.
  AddressAllowList() = default;

  // Reads every entry with ParseNetwork; the first malformed one fails the
  // whole list.
  static util::Result<AddressAllowList> Parse(const std::vector<std::string>& networks);

  bool empty() const { return networks_.empty(); }

  // Whether a caller at `address` (an IP address as text, as the server
  // reports peers, optionally with a "%zone") may call: always when the list
  // is empty or the address is loopback, else when some network holds it.
  // An IPv4-mapped IPv6 address is judged as the IPv4 address. Text that is
  // no address is refused.
  bool Allows(std::string_view address) const;

 private:
  std::vector<IpNetwork> networks_;
};

}  // namespace net
