#include "net/address_allow_list.h"

#include <arpa/inet.h>

#include <optional>

#include "util/format.h"

namespace net {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address as a network of its full length, mapped IPv6 turned to IPv4.
std::optional<IpNetwork> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  IpNetwork address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    address.prefix = 32;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  address.prefix = 128;
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.bytes.begin())) {
    IpNetwork v4;
    v4.v4 = true;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    v4.prefix = 32;
    return v4;
  }
  return address;
}

std::optional<int> ParsePrefix(std::string_view text, int max) {
  // Three digits are enough for 128 and keep value far from overflow. Leading zeros pass, so "024"
  // reads as 24.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

bool Contains(const IpNetwork& network, const IpNetwork& address) {
  if (network.v4 != address.v4) return false;
  int bits = network.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared while 8 or more bits remain, then just the top bits of the next
    // one: for /20 the third byte has 4 bits left and the mask 0xf0. A prefix of 0 skips the loop
    // and matches every address of the same family.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((network.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const IpNetwork& address) {
  if (address.v4) return address.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[15] == 1;
}

}  // namespace

util::Result<IpNetwork> ParseNetwork(std::string_view text) {
  const util::Error malformed(util::Format("invalid network %q (want an address or CIDR)", text));
  const std::size_t slash = text.find('/');
  std::optional<IpNetwork> network = ParseAddress(text.substr(0, slash));
  if (!network) return malformed;
  if (slash == std::string_view::npos) return *network;

  // The prefix counts against the address as written: a mapped address
  // became IPv4, so its prefix loses the 96 bits of the mapping.
  const std::string_view written = text.substr(0, slash);
  const bool mapped = network->v4 && written.find(':') != std::string_view::npos;
  std::optional<int> prefix = ParsePrefix(text.substr(slash + 1), network->v4 && !mapped ? 32 : 128);
  if (!prefix) return malformed;
  if (mapped) {
    // Shorter than the mapping itself: an IPv6 network that no IPv4-judged
    // caller can fall in, except through its own IPv6 bytes.
    if (*prefix < 96) {
      // The IPv4 form has dropped the first 12 bytes, so the text is read again as IPv6. The
      // result needs no check, since ParseAddress accepted the same text that way.
      IpNetwork v6;
      const std::string copy(written);
      inet_pton(AF_INET6, copy.c_str(), v6.bytes.data());
      v6.prefix = *prefix;
      return v6;
    }
    *prefix -= 96;
  }
  network->prefix = *prefix;
  return *network;
}

util::Result<AddressAllowList> AddressAllowList::Parse(const std::vector<std::string>& networks) {
  AddressAllowList list;
  for (const std::string& text : networks) {
    util::Result<IpNetwork> network = ParseNetwork(text);
    if (!network.ok()) return network.error();
    list.networks_.push_back(network.value());
  }
  return list;
}

bool AddressAllowList::Allows(std::string_view address) const {
  // Comes before parsing, so an empty list admits even a caller whose address is not readable.
  if (networks_.empty()) return true;
  // inet_pton takes no zone, so "fe80::1%eth0" is judged as "fe80::1".
  std::optional<IpNetwork> caller = ParseAddress(address.substr(0, address.find('%')));
  if (!caller) return false;
  if (IsLoopback(*caller)) return true;
  for (const IpNetwork& network : networks_) {
    if (Contains(network, *caller)) return true;
  }
  return false;
}

}  // namespace net
