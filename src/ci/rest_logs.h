// Job logs over Forgejo's REST API (v16 on): the jobs of a run, and one
// job's stored log streamed through bounded memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ci/log_writer.h"
#include "ci/runs.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "util/error.h"
#include "util/json_read.h"

namespace ci {

// The first version that serves job logs over REST.
inline constexpr int kRestLogsSince = 16;

// One job of a run.
struct actionJob {
  int64_t ID = 0;        // "id"
  int64_t RunID = 0;     // "run_id"
  int64_t Attempt = 0;   // "attempt"
  std::string Name{};    // "name"
  int64_t TaskID = 0;    // "task_id": 0 until a runner picks the job up
  std::string Status{};  // "status"
};

util::Error ReadJson(const util::JsonValue& json, actionJob& job);

// True for the statuses a job or run does not leave again.
bool IsFinished(std::string_view status);

// The jobs of the run with id `run_id` (not its number), by job id.
util::Result<std::vector<actionJob>> jobsOfRun(const forgejo::forgejoClient& client,
                                               const forgejo::ServerVersion& version,
                                               int64_t run_id);

// Which job log holds a task's log: the job, and the attempt (0: the
// latest).
struct jobLog {
  actionJob job;
  int64_t attempt = 0;
};

// Finds the job log of `task` among `jobs`: the job whose task it is now,
// or for an earlier attempt the job of the same name, the attempt counted
// from that job's tasks in `run_tasks` (every task of the run).
util::Result<jobLog> jobLogOfTask(const std::vector<actionJob>& jobs, const ciTask& task,
                                  const std::vector<ciTask>& run_tasks);

// Streams the stored log of `log` from byte `offset` on (a Range request
// when offset > 0) to `write`, and returns how many bytes it wrote. The
// text is passed on unchanged. A transfer that breaks off fails with a
// message that says how many bytes arrived; 404 and 403 are explained.
// When nothing lies beyond `offset` it writes nothing and returns 0.
// `broke_off`, when given, is set when the failure was a cut transfer.
util::Result<int64_t> streamJobLog(const forgejo::forgejoClient& client,
                                   const forgejo::ServerVersion& version, const jobLog& log,
                                   int64_t offset, const LogWriter& write,
                                   bool* broke_off = nullptr);

// The error for a REST log source on a server that has none, or nothing.
util::Error CheckRestLogs(const forgejo::ServerVersion& version);

}  // namespace ci
