// A wakeup listener's /metrics, for this machine only: notifications
// received by event, what /pending holds and dropped, the log's failed
// writes and left-out lines, and the CI failure reports by outcome.
#pragma once

#include "agent/ci_failure_report.h"
#include "agent/wakeup_listener.h"
#include "agent/wakeup_log_writer.h"
#include "net/http_server.h"

namespace agent {

// The exposition, in the Prometheus text format; `ci` is null without
// --ci-details.
std::string WriteWakeupMetrics(WakeupListener& listener, const WakeupLogWriter& log,
                               const CiFailureReporter* ci);

// The /metrics handler over those; each must outlive the server. Answers
// other hosts 403 and any method but GET 405; never blocks.
net::Handler WakeupMetricsHandler(WakeupListener& listener, const WakeupLogWriter& log,
                                  const CiFailureReporter* ci);

}  // namespace agent
