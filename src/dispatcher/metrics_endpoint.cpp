// /metrics: the dispatcher's counts and the ledger's state in the
// Prometheus text format, for this machine and the networks of
// --metrics-allow.
#include "dispatcher/dispatcher.h"
#include "util/metrics_text.h"

namespace dispatcher {

net::ServerResponse Dispatcher::HandleMetrics(const net::ServerRequest& request) {
  // An empty list lets everybody in; here it means this machine alone.
  const bool allowed =
      request.from_loopback || (!metricsAllow_.empty() && metricsAllow_.Allows(request.remote_address));
  if (!allowed) return net::TextReply(403, "forbidden");
  if (request.method != "GET") return net::TextReply(405, "method not allowed");
  ledgerGauges gauges;
  {
    util::MutexLock lock(mu_);
    gauges.queueLength = ledger_.queueLength();
    gauges.oldestQueuedAt = ledger_.oldestQueuedAt();
    for (std::size_t i = 0; i < configs_.size(); ++i) {
      const slotRecord& record = ledger_.record(i);
      gauges.slots.push_back({.name = configs_[i].Name,
                              .busy = record.Status == kStatusBusy,
                              .assignedAt = record.AssignedAt});
    }
  }
  net::ServerResponse response;
  response.headers.emplace_back("Content-Type", util::kMetricsContentType);
  response.body = WriteDispatcherMetrics(metrics_, gauges, now_());
  return response;
}

}  // namespace dispatcher
