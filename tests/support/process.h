// Running a program as a child process in tests: arguments, working
// directory, environment and standard input in; exit status and both
// output streams out.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessOptions {
  // Working directory of the child; PWD is set to it unless `env` sets PWD.
  std::string cwd{};
  // Variables to set (a value) or remove (std::nullopt) in the child.
  std::map<std::string, std::optional<std::string>> env{};
  std::string stdin_text{};
  // ChildProcess only: standard output goes to this descriptor instead of
  // a file (-1: the file).
  int stdout_fd = -1;
  // ChildProcess only: the child's limit on open descriptors (0: inherited).
  unsigned long max_open_files = 0;
  // ChildProcess only: its soft limit alone, the hard one left as it is
  // (0: inherited).
  unsigned long soft_open_files = 0;
  // ChildProcess only: standard error goes to this descriptor instead of a
  // file (-1: the file, which Stderr reads).
  int stderr_fd = -1;
  // The child is killed after this long, and the test fails.
  std::chrono::seconds timeout{20};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// The path of the orvane executable under test.
std::string OrvaneBinary();

// Runs orvane with `args`.
ProcessResult RunOrvane(const std::vector<std::string>& args,
                        const ProcessOptions& options = {});

}  // namespace test_support
