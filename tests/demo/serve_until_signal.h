// The main loop both stand-ins share: block SIGINT and SIGTERM before any
// thread starts (so only this loop sees them), then report what the fake
// recorded, every 20 ms, until one arrives.
#pragma once

#include <signal.h>

#include <cstdio>
#include <ctime>

#include "support/fake_peer.h"

namespace stand_in {

inline void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One line per request: method, target and body as received.
inline void PrintRequest(const test_support::RecordedRequest& request) {
  std::printf("%s %s %s\n", request.method.c_str(), request.target.c_str(),
              request.body.c_str());
  std::fflush(stdout);
}

// Calls `report` with how many requests were already reported and expects
// the new total back, until SIGINT or SIGTERM.
template <typename Report>
void ServeUntilSignal(Report report) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec tick{0, 20'000'000};
  std::size_t reported = 0;
  for (;;) {
    reported = report(reported);
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
  }
  report(reported);
}

}  // namespace stand_in
