// Running another program with its standard streams connected to memory:
// input fed from a byte string, output collected into a buffer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/mapped_buffer.h"

namespace util {

struct ProcessRequest {
  // argv[0] is looked up on PATH unless it contains a slash.
  std::vector<std::string> argv;
  // Written to the child's standard input, which then reaches end of file.
  // Without it the child reads /dev/null.
  std::optional<std::string_view> input;
  // Collects the child's standard error instead of sharing ours with it.
  bool capture_stderr = false;
  // Above zero, a child still running after this long is killed and the run
  // fails with "timed out after 2m0s" (the limit, as flags write durations).
  std::chrono::milliseconds time_limit{0};
};

struct ProcessOutput {
  MappedBuffer out;
  std::string err;  // empty unless capture_stderr
};

// Runs the program with our environment and no other descriptors of ours,
// feeds its input while collecting its output (so neither side can stall the
// other, whatever the sizes) and waits for it to end. Fails with
// `exec: "NAME": executable file not found in $PATH`, "exit status N" for a
// non-zero exit or "signal: killed" (the signal's description) when a signal
// ended it. A child that exits without reading all its input is judged by
// its exit status alone. Blocks the calling thread until the child has ended
// and every descriptor is closed; safe to call from several threads.
Result<ProcessOutput> RunProcess(const ProcessRequest& request);

}  // namespace util
