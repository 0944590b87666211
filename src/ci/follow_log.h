// Following a running job's log over REST (v16 on): the log is printed as
// it grows, each byte once, until the job ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ci/rest_logs.h"

namespace ci {

// Prints job `job_id` of run `run_id`'s log through `write` as it grows:
// every `interval` it reads the job's status, then asks for the log from
// the last byte read on (a Range request). Once a status read before such a
// request is final, that request brings the rest and the final status is
// returned. A job not yet picked up by a runner is waited for.
util::Result<std::string> followJob(const forgejo::forgejoClient& client,
                                    const forgejo::ServerVersion& version, int64_t run_id,
                                    int64_t job_id, std::chrono::milliseconds interval,
                                    const LogWriter& write);

}  // namespace ci
