// Running `producer | consumer` with the consumer's output streamed to a
// callback piece by piece, so that output of any size costs bounded memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

struct PipelineRequest {
  // argv[0] of each is looked up on PATH unless it contains a slash.
  std::vector<std::string> producer;  // reads /dev/null
  std::vector<std::string> consumer;  // reads what the producer writes
  // Collects each one's standard error (the first 64 KiB) instead of
  // sharing ours with it.
  bool capture_producer_stderr = false;
  bool capture_consumer_stderr = false;
  // Receives the consumer's output in order; false stops the run.
  std::function<bool(std::string_view)> sink;
  // Above zero, programs still running this long after the start are
  // killed and their outcome is "timed out after 2m0s".
  std::chrono::milliseconds time_limit{0};
};

struct PipelineOutcome {
  // How each ended: success, "exit status N", "signal: killed", the
  // time-out, or why it could not be started.
  Error producer;
  Error consumer;
  // The producer ended on a broken pipe because the consumer had stopped
  // reading: its failure follows from the consumer's.
  bool producer_cut_off = false;
  // The sink refused a piece; both programs were killed.
  bool sink_refused = false;
  uint64_t piped = 0;      // bytes passed from the producer to the consumer
  uint64_t delivered = 0;  // bytes handed to the sink
  std::string producer_err;  // captured standard error, when asked for
  std::string consumer_err;
};

// Runs both programs with our environment and no other descriptors of ours,
// passing the producer's output on to the consumer through a bounded
// buffer and the consumer's output to the sink, and waits for both to end.
// A consumer that cannot be found starts neither; a producer that cannot
// be found starts no consumer. Fails only on a failure of our own (no pipe,
// poll); how the programs ended is in the outcome. Safe to call from
// several threads.
Result<PipelineOutcome> RunPipeline(const PipelineRequest& request);

}  // namespace util
