// Finding the machine's LAN address, from which the relay can reach a
// listener on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace relay {

// One network interface as the system lists it.
struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IP addresses in the system's order: 4 bytes (IPv4) or 16 bytes (IPv6).
  std::vector<std::vector<uint8_t>> addresses{};
};

// The first IPv4 address (also when written as ::ffff:a.b.c.d) of an up,
// non-loopback interface that is not itself a loopback address, in dotted
// form; interfaces and addresses are taken in the given order.
util::Result<std::string> firstLanIPv4(
    const std::vector<NetworkInterface>& interfaces);

// The machine's interfaces in the order the system reports them.
util::Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// firstLanIPv4 of this machine's interfaces.
util::Result<std::string> lanIP();

}  // namespace relay
