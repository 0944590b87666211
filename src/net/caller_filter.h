// Refuses callers outside an address allow-list, with a log line per
// refused address that a flood cannot multiply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/address_allow_list.h"
#include "net/http_server.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace net {

// Refused addresses are reported at most once per this long each.
inline constexpr std::chrono::seconds kRefusalReportInterval{60};

// Safe to call from any thread.
class CallerFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `report` receives the address of a refused caller; it is called at
  // most once per address per `interval`, outside the filter's lock.
  CallerFilter(AddressAllowList allowed, std::function<void(const std::string&)> report,
               std::chrono::milliseconds interval = kRefusalReportInterval,
               Clock clock = std::chrono::steady_clock::now);

  // Returns 403 "forbidden" for a caller the list refuses, std::nullopt for
  // one it allows. Never blocks.
  std::optional<ServerResponse> Screen(const ServerRequest& request);

  // `handler` behind this filter.
  Handler Guard(Handler handler);

 private:
  bool ShouldReport(const std::string& address) EXCLUDES(mu_);

  const AddressAllowList allowed_;
  const std::function<void(const std::string&)> report_;
  const std::chrono::milliseconds interval_;
  const Clock clock_;

  util::Mutex mu_;
  // When each address was last reported. Entries older than the interval
  // are dropped as new ones come, so it stays as small as the set of
  // addresses refused within one interval.
  std::map<std::string, std::chrono::steady_clock::time_point> reported_ GUARDED_BY(mu_);
};

}  // namespace net
