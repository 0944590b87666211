/*
 * Finds the address by asking getifaddrs for the machine's interfaces, folding its per-address
 * entries into one record per name, then scanning those records in order for the first usable IPv4
 * address. The scan works only on the list it is given and makes no system call itself. lanIP
 * joins the two steps and passes a listing failure on before any scan.
 */
#include "relay/lan_ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/system_error.h"

namespace relay {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv4 form of an address, or an empty vector when it has none.
std::vector<uint8_t> AsIPv4(const std::vector<uint8_t>& address) {
  if (address.size() == 4) return address;
  if (address.size() == 16 &&
      std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix),
                 address.begin())) {
    return {address.begin() + 12, address.end()};
  }
  return {};
}

bool IsLoopbackAddress(const std::vector<uint8_t>& address) {
  const std::vector<uint8_t> v4 = AsIPv4(address);
  if (!v4.empty()) return v4[0] == 127;
  static const std::vector<uint8_t> kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIPv6Loopback;
}

}  // namespace

util::Result<std::string> firstLanIPv4(
    const std::vector<NetworkInterface>& interfaces) {
  for (const NetworkInterface& interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const std::vector<uint8_t>& address : interface.addresses) {
      // The interface flag is not enough: a loopback address can also be assigned to an ordinary
      // interface.
      if (IsLoopbackAddress(address)) continue;
      const std::vector<uint8_t> v4 = AsIPv4(address);
      if (v4.empty()) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
             std::to_string(v4[2]) + "." + std::to_string(v4[3]);
    }
  }
  return util::Error("no non-loopback IPv4 address found");
}

util::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::SystemError("listing network interfaces", errno);
  // getifaddrs gives one entry per interface and address, grouped by family;
  // an interface's place is where it first appears (its link entry, which
  // comes in index order).
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto found = std::find_if(
        interfaces.begin(), interfaces.end(),
        [&](const NetworkInterface& known) { return known.name == entry->ifa_name; });
    if (found == interfaces.end()) {
      interfaces.push_back({
          .name = entry->ifa_name,
          .up = (entry->ifa_flags & IFF_UP) != 0,
          .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
      });
      // push_back may have moved the vector's storage, which invalidates the old iterator, so it
      // is taken afresh.
      found = interfaces.end() - 1;
    }
    const sockaddr* address = entry->ifa_addr;
    // An entry may carry no address; its interface is already recorded by now and simply gains
    // none from it.
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      // sin_addr is in network byte order, so its bytes already stand in dotted order and need no
      // swapping.
      found->addresses.emplace_back(bytes, bytes + 4);
    } else if (address->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      found->addresses.emplace_back(bytes, bytes + 16);
    }
  }
  freeifaddrs(list);
  return interfaces;
}

util::Result<std::string> lanIP() {
  util::Result<std::vector<NetworkInterface>> interfaces = listNetworkInterfaces();
  if (!interfaces.ok()) return interfaces.error();
  return firstLanIPv4(interfaces.value());
}

}  // namespace relay
