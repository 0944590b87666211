// A socket bound to 127.0.0.1 on a port the kernel picks, held for the
// object's life so that no other program can take the port. Not listening,
// every connection to it is refused; listening, connections are queued and
// never accepted, so a caller waits for a reply that never comes.
#pragma once

#include <string>

namespace test_support {

class LoopbackSocket {
 public:
  enum class Mode { kRefusing, kSilent };

  // Throws std::runtime_error when no socket can be bound.
  explicit LoopbackSocket(Mode mode);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
