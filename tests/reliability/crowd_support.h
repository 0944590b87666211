// What the tests of hostile crowds share: connections from a loopback
// address of the test's choosing, and a standard error that the test stops
// reading whenever it likes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace reliability {

// Connects to `destination`:`port` from `source` (bound before
// connecting: any 127.x.y.z, or an address of a network namespace's own);
// the descriptor, or -1. Bounded by a few seconds.
int ConnectFrom(const std::string& source, int port,
                const std::string& destination = "127.0.0.1");

// POSTs "{}" to /wakeup that way, with "Connection: close", and returns the
// reply's status; 0 when none came within a few seconds.
int PostWakeupFrom(const std::string& source, const std::string& destination, int port);

// How many of `fds` the server has closed (end of input or a reset) by now.
int ClosedByPeer(const std::vector<int>& fds);

// A pipe to give a child as its standard error, holding one page: the test
// reads it only while it wants to, and otherwise it fills at once.
class StderrPipe {
 public:
  StderrPipe();
  ~StderrPipe();
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // The end for the child; closed here once the child has it (CloseWriteEnd).
  int write_end() const { return write_fd_; }
  int read_end() const { return read_fd_; }
  void CloseWriteEnd();

  // Reads until what was read holds `text` or `timeout` passes; whether it
  // does.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Reads whatever is there without waiting.
  void ReadAvailable();
  const std::string& text() const { return text_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string text_;
};

}  // namespace reliability
