// A program running in the background during a test (a listener, say):
// its output goes to files that the test can look at while it runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace test_support {

class ChildProcess {
 public:
  // Starts `argv` with `options` (stdin_text and timeout are not used).
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error contains `text`; false after `timeout` or
  // when the child ended without writing it.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until standard error holds `prefix` followed by a port number
  // and a line end or a blank (as in "dispatcher: listening on :PORT\n"),
  // and returns that port: how a test learns the port a child started with
  // --port 0 bound. std::nullopt when no such line came (see WaitForStderr).
  std::optional<int> WaitForPrintedPort(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Signal(int signo);

  // Waits for the child to end; its exit status, -1 when a signal ended it,
  // std::nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The port printed right after the first `prefix` in `text` and ended by a
// line feed or by a blank before more words on a line that is complete, as
// the listening lines write it; std::nullopt when there is no
// such line or the number is no port.
std::optional<int> PrintedPort(const std::string& text, const std::string& prefix);

// Starts orvane with `args` in the background.
std::vector<std::string> OrvaneArgv(const std::vector<std::string>& args);

}  // namespace test_support
