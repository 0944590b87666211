// What a process says about itself in /proc/self, as the `process_`
// families that Prometheus clients conventionally export.
#pragma once

#include <cstdint>
#include <optional>

#include "util/metrics_text.h"

namespace util {

// Each part is left out when its file cannot be read or parsed.
struct ProcessStats {
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> cpu_seconds;         // user and system
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> virtual_bytes;
  std::optional<uint64_t> open_fds;
  std::optional<uint64_t> max_fds;  // the soft limit
};

// Reads /proc/self/stat, /proc/stat (the boot time), /proc/self/statm,
// /proc/self/fd and the descriptor limit. A few system calls; never blocks
// for long.
ProcessStats ReadProcessStats();

// Writes the families of `stats` that were read: process_start_time_seconds,
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds.
void WriteProcessMetrics(MetricsText& out, const ProcessStats& stats);

}  // namespace util
