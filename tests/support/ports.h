// Loopback ports for tests.
#pragma once

#include <string>

namespace test_support {

// The base URL a program advertises on this machine's LAN address, as
// text to compare with what it tells the relay. Tests never send traffic
// there; callers from another host come from a network namespace.
std::string AdvertisedURL(const std::string& lan_ip, int port);

// A port that nothing is bound to at the moment of the call (connections
// to it are refused), and that the kernel does not hand out on its own: it
// lies below the ephemeral range of /proc/sys/net/ipv4/ip_local_port_range,
// from 21000 on: above the ports a real set-up uses (18081, 19999 and up
// for a few slots), and each the port of a slot, 19998 + N.
// Within one process no port is returned twice. A port taken between this
// call and the caller's own bind is still possible, but only by another
// program that picks ports itself.
int UnusedPort();

}  // namespace test_support
