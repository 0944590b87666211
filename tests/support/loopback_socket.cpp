/*
 * Binds a TCP socket to a loopback port and keeps it open until destruction; only the listening
 * mode goes on to call listen.
 */
#include "support/loopback_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

LoopbackSocket::LoopbackSocket(Mode mode) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so the kernel chooses one at bind, and getsockname then writes it into
  // `address`, in network byte order.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (mode == Mode::kListening && listen(fd_, 128) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { close(fd_); }

}  // namespace test_support
