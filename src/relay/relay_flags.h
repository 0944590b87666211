// What the relay flags of `agent wakeup`, `agent register` and
// `agent deregister` name: a relay and one registration with it.
#pragma once

#include <cstdint>
#include <string>

#include "relay/registration.h"

namespace relay {

// The deployment's relay, the default of every --relay flag.
extern const char kDefaultRelayURL[];

struct RelayFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;

  // The relay's registration endpoint: the base URL + "/register", joined
  // as written.
  std::string RegisterURL() const { return relay + "/register"; }

  // The registration these flags describe, for `wakeup_url`.
  agentRegistration Registration(std::string wakeup_url) const {
    return {.Repo = repo, .Issue = issue, .Branch = branch, .URL = std::move(wakeup_url)};
  }
};

}  // namespace relay
