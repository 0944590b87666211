/*
 * Turns counters kept by the listener, the log writer and the CI reporter into one metrics text,
 * and serves it over HTTP. Nothing is kept here between requests: the handler reads the live
 * objects anew for every reply it builds, so a figure is as fresh as the scrape.
 */
#include "agent/wakeup_metrics.h"

#include "util/build_version.h"
#include "util/metrics_text.h"
#include "util/process_metrics.h"

namespace agent {

std::string WriteWakeupMetrics(WakeupListener& listener, const WakeupLogWriter& log,
                               const CiFailureReporter* ci) {
  // Taken once, so that the three pending figures below come from the same call; the other
  // counters are read one by one later and may be slightly newer.
  const WakeupListener::PendingStats pending = listener.Pending();
  util::MetricsText out;
  out.Family("orvane_wakeup_messages_total", "counter",
             "Notifications received (and made by the listener itself), by their event member.");
  // The same index picks the label and the count, so kNotificationEvents and received() must keep
  // the same order.
  for (std::size_t kind = 0; kind < kNotificationKinds; ++kind) {
    out.Count("orvane_wakeup_messages_total", {{"event", kNotificationEvents[kind]}},
              listener.received(kind));
  }
  out.Family("orvane_wakeup_pending_messages", "gauge", "Notifications waiting for GET /pending.")
      .Count("orvane_wakeup_pending_messages", {}, pending.messages);
  out.Family("orvane_wakeup_pending_bytes", "gauge",
             "Bytes of the notifications waiting for GET /pending.")
      .Count("orvane_wakeup_pending_bytes", {}, pending.bytes);
  out.Family("orvane_wakeup_pending_dropped_total", "counter",
             "Oldest notifications dropped from /pending to keep it within its bound (the WAKEUP "
             "log still has them).")
      .Count("orvane_wakeup_pending_dropped_total", {}, pending.dropped);
  // Counts failed batches, not lines: one failed write that carried 50 lines adds 1.
  out.Family("orvane_wakeup_log_write_failures_total", "counter",
             "Writes of WAKEUP lines to the log that failed (/pending still has them).")
      .Count("orvane_wakeup_log_write_failures_total", {}, log.write_failures());
  // dropped() takes the writer's lock, which its thread lets go before writing, so a blocked log
  // does not hold up a scrape.
  out.Family("orvane_wakeup_log_dropped_lines_total", "counter",
             "WAKEUP lines left out of the log because too much waited for a blocked output "
             "(/pending still has them).")
      .Count("orvane_wakeup_log_dropped_lines_total", {}, log.dropped());
  // Without a reporter both outcomes are still given, as 0.
  out.Family("orvane_wakeup_ci_reports_total", "counter",
             "ci_failure messages written (--ci-details), by outcome: ok, or error when the "
             "lookup failed or found no failed run.")
      .Count("orvane_wakeup_ci_reports_total", {{"outcome", "ok"}}, ci ? ci->reported_ok() : 0)
      .Count("orvane_wakeup_ci_reports_total", {{"outcome", "error"}},
             ci ? ci->reported_error() : 0);
  out.Family("orvane_build_info", "gauge", "The version of this build; always 1.")
      .Count("orvane_build_info", {{"version", util::BuildVersion()}}, 1);
  util::WriteProcessMetrics(out, util::ReadProcessStats());
  return out.Finish();
}

net::Handler WakeupMetricsHandler(WakeupListener& listener, const WakeupLogWriter& log,
                                  const CiFailureReporter* ci) {
  return [&listener, &log, ci](const net::ServerRequest& request) {
    // Checked before the method, so a POST from another host gets 403, not 405.
    if (!request.from_loopback) return net::TextReply(403, "forbidden");
    if (request.method != "GET") return net::TextReply(405, "method not allowed");
    net::ServerResponse response;
    response.headers.emplace_back("Content-Type", util::kMetricsContentType);
    response.body = WriteWakeupMetrics(listener, log, ci);
    return response;
  };
}

}  // namespace agent
