// A relay stand-in on a free loopback port: keeps registrations and fans a
// POST on /events out to the registered URLs of the event's repository.
// Prints its URL first, then every registration call as it happens.
#include <cstdio>

#include "serve_until_signal.h"
#include "support/fan_out_relay.h"

int main() {
  stand_in::BlockStopSignals();
  test_support::FanOutRelay relay;
  std::printf("relay stand-in listening on %s\n", relay.url().c_str());
  std::fflush(stdout);
  stand_in::ServeUntilSignal([&](std::size_t reported) {
    const auto calls = relay.registrations();
    for (std::size_t i = reported; i < calls.size(); ++i) stand_in::PrintRequest(calls[i]);
    return calls.size();
  });
  return 0;
}
