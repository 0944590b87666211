#include "ci/task_logs.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/process_runner.h"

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

util::Result<TaskLog> fetchTaskLogs(const std::string& ns,
                                    const std::string& deployment,
                                    const std::string& container,
                                    const std::string& log_prefix,
                                    const std::string& repo, int64_t task_id,
                                    std::chrono::milliseconds time_limit) {
  const std::string path = taskLogPath(log_prefix, repo, task_id);

  util::ProcessRequest cat;
  cat.argv = {"kubectl", "exec", "-n", ns, "deployment/" + deployment,
              "-c", container, "--", "cat", path};
  cat.time_limit = time_limit;
  util::Result<util::ProcessOutput> compressed = util::RunProcess(cat);
  if (!compressed.ok()) {
    return util::Wrap("kubectl exec cat " + path, compressed.error());
  }

  util::ProcessRequest decompress;
  decompress.argv = {"zstd", "-d", "--stdout", "-"};
  decompress.input = compressed.value().out.view();
  // zstd's own messages are not for the user; its exit status says enough.
  decompress.capture_stderr = true;
  decompress.time_limit = time_limit;
  util::Result<util::ProcessOutput> text = util::RunProcess(decompress);
  if (!text.ok()) return util::Wrap("zstd decompress", text.error());
  return TaskLog(std::move(text.value().out));
}

}  // namespace ci
