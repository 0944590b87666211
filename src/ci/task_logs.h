// Fetching a CI task's log: Forgejo's compressed log file is read out of its
// pod with kubectl and decompressed with zstd, all in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/mapped_buffer.h"

namespace ci {

// The decompressed bytes of one task log. Logs can be hundreds of megabytes,
// so the bytes are owned here and never copied: the type is move-only.
class TaskLog {
 public:
  TaskLog() = default;
  explicit TaskLog(util::MappedBuffer bytes) : bytes_(std::move(bytes)) {}
  TaskLog(TaskLog&&) noexcept = default;
  TaskLog& operator=(TaskLog&&) noexcept = default;
  TaskLog(const TaskLog&) = delete;
  TaskLog& operator=(const TaskLog&) = delete;

  std::string_view text() const { return bytes_.view(); }

 private:
  util::MappedBuffer bytes_;
};

// Returns where Forgejo keeps a task's compressed log:
// "<prefix>/<repo>/<id mod 256 in two lower-hex digits>/<id>.log.zst". The
// remainder of a negative id keeps its sign (-1 gives "-1").
std::string taskLogPath(std::string_view log_prefix, std::string_view repo,
                        int64_t task_id);

// Reads the task's compressed log out of the container with
// `kubectl exec ... -- cat PATH` (kubectl's stderr is shown to the user) and
// decompresses it with `zstd -d`. Nothing is returned unless both steps
// succeed, so a failure never leaves partial output behind. Above zero,
// `time_limit` bounds each of the two programs.
util::Result<TaskLog> fetchTaskLogs(const std::string& ns,
                                    const std::string& deployment,
                                    const std::string& container,
                                    const std::string& log_prefix,
                                    const std::string& repo, int64_t task_id,
                                    std::chrono::milliseconds time_limit = {});

}  // namespace ci
