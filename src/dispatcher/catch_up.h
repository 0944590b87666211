// The catch-up: the dispatcher's own reconciliation with Forgejo, for
// comments that the relay never delivered (a restart, a relay or network
// outage, or no relay at all) and pull requests closed meanwhile. Each pass
// reads the repository's comments since the record's watermark, hands the
// /claude comments that nothing acted on yet to the dispatcher, oldest
// first and a bounded number per pass, and asks for the state of each busy
// slot's issue.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "dispatcher/catch_up_record.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/api_get.h"
#include "util/logger.h"

namespace dispatcher {

inline constexpr std::chrono::minutes kCatchUpInterval{2};
// Without a relay the passes are all there is, so they come more often.
inline constexpr std::chrono::seconds kPollInterval{30};
inline constexpr int64_t kCatchUpMax = 20;

struct CatchUpOptions {
  std::string repo;  // owner/name, the dispatcher's --repo
  std::chrono::nanoseconds interval = kCatchUpInterval;
  // Comments acted on per pass at most; the rest wait for the next pass,
  // so that a long outage does not start every request at once.
  int64_t maxPerPass = kCatchUpMax;
};

// Runs its passes on one thread, the caller's. Calls Forgejo and the
// dispatcher without holding any lock of the dispatcher's; the dispatcher,
// record, client and logger must outlive it.
class CatchUp {
 public:
  CatchUp(CatchUpOptions options, Dispatcher& dispatcher, CatchUpRecord& record,
          forgejo::APIAccess api, util::Logger& logger);

  // One pass. A Forgejo call that fails (no answer, a refusal, a page that
  // does not read) ends it with one log line and leaves the watermark where
  // it was, so the next pass reads the same comments again. Blocks on
  // Forgejo and on the handling of what it found.
  void Pass();
  // Sets the watermark on a first start, then passes at once and every
  // interval until `stop` is requested.
  void Run(std::stop_token stop);

 private:
  struct Found;
  // Asks for the issue of every busy slot, and stops the slots of closed
  // pull requests as their closing event would. Returns how many it found.
  int64_t StopClosedPullRequests();
  std::string TitleOf(int64_t issue);

  template <typename... Args>
  void logf(std::string_view format, const Args&... args) {
    logger_.Log(util::Format(format, args...));
  }

  const CatchUpOptions options_;
  Dispatcher& dispatcher_;
  CatchUpRecord& record_;
  const forgejo::APIAccess api_;
  util::Logger& logger_;
};

}  // namespace dispatcher
