#include "ci/task_logs.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/process_pipeline.h"

namespace ci {

std::string taskLogPath(std::string_view log_prefix, std::string_view repo,
                        int64_t task_id) {
  // The remainder is formatted as a signed number: two digits, zero-padded,
  // with the sign counted in the width, so -1 gives "-1" rather than the
  // unsigned "ffffffffffffffff". No real task has a negative id; the path
  // then simply names a file that does not exist.
  const int64_t bucket = task_id % 256;
  char hex[8];
  std::snprintf(hex, sizeof hex, bucket < 0 ? "-%x" : "%02x",
                static_cast<unsigned>(std::llabs(bucket)));
  std::string path(log_prefix);
  path += '/';
  path += repo;
  path += '/';
  path += hex;
  path += '/';
  path += std::to_string(task_id);
  path += ".log.zst";
  return path;
}

taskLogStream streamTaskLog(const std::string& ns, const std::string& deployment,
                            const std::string& container, const std::string& log_prefix,
                            const std::string& repo, int64_t task_id, const LogWriter& write,
                            std::chrono::milliseconds time_limit) {
  const std::string path = taskLogPath(log_prefix, repo, task_id);
  taskLogStream result;
  util::PipelineRequest request;
  request.producer = {"kubectl", "exec", "-n", ns, "deployment/" + deployment,
                      "-c", container, "--", "cat", path};
  request.consumer = {"zstd", "-d", "--stdout", "-"};
  // zstd's own messages are not for the user; its exit status says enough.
  request.capture_consumer_stderr = true;
  request.time_limit = time_limit;
  request.sink = write;
  util::Result<util::PipelineOutcome> ran = util::RunPipeline(request);
  if (!ran.ok()) {
    result.error = util::Wrap("kubectl exec cat " + path, ran.error());
    return result;
  }
  const util::PipelineOutcome& outcome = ran.value();
  result.written = static_cast<int64_t>(outcome.delivered);
  if (outcome.sink_refused) {
    result.write_failed = true;
    return result;
  }
  // kubectl cut off because zstd stopped reading failed only through zstd.
  if (outcome.producer && !(outcome.producer_cut_off && outcome.consumer)) {
    result.error = util::Wrap("kubectl exec cat " + path, outcome.producer);
  } else if (outcome.consumer) {
    result.error = util::Wrap("zstd decompress", outcome.consumer);
  }
  return result;
}

util::Result<TaskLog> fetchTaskLogs(const std::string& ns,
                                    const std::string& deployment,
                                    const std::string& container,
                                    const std::string& log_prefix,
                                    const std::string& repo, int64_t task_id,
                                    std::chrono::milliseconds time_limit) {
  util::MappedBuffer text;
  util::Error memory;
  const taskLogStream streamed = streamTaskLog(
      ns, deployment, container, log_prefix, repo, task_id,
      [&](std::string_view piece) {
        memory = text.Append(piece);
        return memory.ok();
      },
      time_limit);
  if (streamed.write_failed) return memory;
  if (streamed.error) return streamed.error;
  return TaskLog(std::move(text));
}

}  // namespace ci
