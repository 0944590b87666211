// Fetching a CI task's log: Forgejo's compressed log file is read out of its
// pod with kubectl and decompressed with zstd, streamed through bounded
// memory or collected whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ci/log_writer.h"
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

// How a streamed task log ended.
struct taskLogStream {
  int64_t written = 0;        // bytes handed to the writer
  bool write_failed = false;  // the writer refused a piece
  // "kubectl exec cat PATH: ..." or "zstd decompress: ..." when the log did
  // not come out whole (nothing when the writer refused).
  util::Error error;
};

// Streams the task's log out of the container: `kubectl exec ... -- cat
// PATH` (kubectl's stderr is shown to the user) into `zstd -d`, whose output
// goes to `write` as it comes, so a log of any size costs bounded memory.
// What was written before a failure stays written. Above zero,
// `time_limit` bounds the whole run.
taskLogStream streamTaskLog(const std::string& ns, const std::string& deployment,
                            const std::string& container, const std::string& log_prefix,
                            const std::string& repo, int64_t task_id, const LogWriter& write,
                            std::chrono::milliseconds time_limit = {});

// Reads the task's compressed log out of the container with
// `kubectl exec ... -- cat PATH` (kubectl's stderr is shown to the user) and
// decompresses it with `zstd -d`. Nothing is returned unless both steps
// succeed, so a failure never leaves partial output behind. Above zero,
// `time_limit` bounds the run of the two programs.
util::Result<TaskLog> fetchTaskLogs(const std::string& ns,
                                    const std::string& deployment,
                                    const std::string& container,
                                    const std::string& log_prefix,
                                    const std::string& repo, int64_t task_id,
                                    std::chrono::milliseconds time_limit = {});

}  // namespace ci
