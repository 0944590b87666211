/*
 * Screens each request's caller against the allow-list and limits how often a refusal is reported.
 * Guard puts Screen in front of a handler; Screen asks ShouldReport whether the address is due for
 * a report and answers 403 either way. The table of reported addresses is the state that calls
 * share, under mu_.
 */
#include "net/caller_filter.h"

#include <memory>

namespace net {
namespace {

// Beyond this many addresses within one interval, the oldest reports are
// forgotten early, so a spray of addresses cannot grow the table without end.
constexpr std::size_t kMaxRemembered = 4096;

}  // namespace

CallerFilter::CallerFilter(AddressAllowList allowed,
                           std::function<void(const std::string&)> report,
                           std::chrono::milliseconds interval, Clock clock)
    : allowed_(std::move(allowed)),
      report_(std::move(report)),
      interval_(interval),
      clock_(std::move(clock)) {}

std::optional<ServerResponse> CallerFilter::Screen(const ServerRequest& request) {
  if (request.from_loopback || allowed_.Allows(request.remote_address)) return std::nullopt;
  if (ShouldReport(request.remote_address)) report_(request.remote_address);
  return TextReply(403, "forbidden");
}

Handler CallerFilter::Guard(Handler handler) {
  // The returned handler keeps a pointer to this filter, so the filter must outlive it.
  return [this, handler = std::move(handler)](const ServerRequest& request) {
    if (std::optional<ServerResponse> refused = Screen(request)) return *refused;
    return handler(request);
  };
}

bool CallerFilter::ShouldReport(const std::string& address) {
  const auto now = clock_();
  util::MutexLock lock(mu_);
  for (auto it = reported_.begin(); it != reported_.end();) {
    // Sweeping before the lookup means that an entry found below is younger than the interval.
    // With 60 seconds, one from 60 seconds ago goes and one from 59 seconds ago stays.
    it = now - it->second >= interval_ ? reported_.erase(it) : std::next(it);
  }
  if (reported_.contains(address)) return false;
  if (reported_.size() >= kMaxRemembered) {
    auto oldest = reported_.begin();
    for (auto it = reported_.begin(); it != reported_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    reported_.erase(oldest);
  }
  // Set just when a report is due, so a caller that keeps trying does not push its next report
  // back.
  reported_[address] = now;
  return true;
}

}  // namespace net
