// Holds loopback ports for the demo's tests: listens on each port given (0:
// one the kernel picks), answering 200 on /healthz as any HTTP service
// might, so that a part of the demo started there cannot bind it and a
// readiness check that trusts any answer would be fooled. Prints "holding
// PORT..." with the ports bound once all are, and lets go on SIGINT or
// SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "serve_until_signal.h"
#include "support/fake_peer.h"

int main(int argc, char** argv) {
  stand_in::BlockStopSignals();
  std::vector<std::unique_ptr<test_support::FakePeer>> held;
  std::printf("holding");
  for (int i = 1; i < argc; ++i) {
    held.push_back(std::make_unique<test_support::FakePeer>(
        std::vector<std::string>{"/healthz"}, std::atoi(argv[i])));
    std::printf(" %d", held.back()->port());
  }
  std::printf("\n");
  std::fflush(stdout);
  stand_in::ServeUntilSignal([](std::size_t) { return std::size_t{0}; });
  return 0;
}
