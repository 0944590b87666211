/*
 * Polls a run's jobs and, after each status read, passes on what the job's log has gained past
 * offset, until the job has finished or a request fails.
 */
#include "ci/follow_log.h"

#include <thread>

namespace ci {

util::Result<std::string> followJob(const forgejo::forgejoClient& client,
                                    const forgejo::ServerVersion& version, int64_t run_id,
                                    int64_t job_id, std::chrono::milliseconds interval,
                                    const LogWriter& write) {
  int64_t offset = 0;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(interval);
    util::Result<std::vector<actionJob>> jobs = jobsOfRun(client, version, run_id);
    if (!jobs.ok()) return jobs.error();
    const actionJob* job = nullptr;
    for (const actionJob& candidate : jobs.value()) {
      if (candidate.ID == job_id) job = &candidate;
    }
    if (job == nullptr) return util::Error("job " + std::to_string(job_id) + " is gone");
    // Taken before the log is read: a job that ends between the two requests gets another round,
    // so its last lines are not lost.
    const bool finished = IsFinished(job->Status);
    // A job that never ran (skipped, or cancelled while waiting) has no log.
    if (job->TaskID == 0) {
      if (finished) return job->Status;
      continue;
    }
    util::Result<int64_t> read = streamJobLog(client, version, jobLog{*job, 0}, offset, write);
    if (!read.ok()) return read.error();
    // Counts bytes delivered, so the next request starts just behind them.
    offset += read.value();
    if (finished) return job->Status;
  }
}

}  // namespace ci
