#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

// Above a real set-up's dispatcher (18081) and its slot listeners (19999
// and up), and high enough that every port is some slot's 19998 + N.
constexpr int kLowest = 21000;

// The first port the kernel may pick by itself for a socket bound to port
// 0 or an outgoing connection. Ports handed out from that range by this
// function could be taken by such a socket before the test binds them.
int EphemeralStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  if (!(range >> first)) return 32768;
  if (first <= kLowest + 1000) throw std::runtime_error("the ephemeral range starts too low");
  return first;
}

// Whether `port` can be bound on `address` right now. No SO_REUSEADDR: a
// port still in TIME_WAIT counts as taken.
bool Bindable(in_addr_t address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for probing ports");
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr.s_addr = htonl(address);
  socket_address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free =
      bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) == 0;
  close(fd);
  return free;
}

}  // namespace

int UnusedPort() {
  static std::mutex mu;
  static std::set<int> handed_out;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(kLowest, EphemeralStart() - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(random);
    if (handed_out.contains(port)) continue;
    // orvane listens on 0.0.0.0, the fakes on 127.0.0.1: both must be free.
    if (!Bindable(INADDR_ANY, port) || !Bindable(INADDR_LOOPBACK, port)) continue;
    handed_out.insert(port);
    return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

std::string AdvertisedURL(const std::string& lan_ip, int port) {
  return "http://" + lan_ip + ":" + std::to_string(port);
}

}  // namespace test_support
