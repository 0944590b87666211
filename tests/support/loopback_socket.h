// A socket bound to 127.0.0.1 on a port the kernel picks, held for the
// object's life so that no other program can take the port. Refusing, every
// connection to it is refused; listening, connections are queued and, unless
// the test accepts them on fd() itself, never answered, so a caller waits
// for a reply that never comes.
#pragma once

#include <string>

namespace test_support {

class LoopbackSocket {
 public:
  enum class Mode { kRefusing, kListening };

  // Throws std::runtime_error when no socket can be bound.
  explicit LoopbackSocket(Mode mode);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // "http://127.0.0.1:PORT" followed by `target`.
  std::string url(const std::string& target = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
