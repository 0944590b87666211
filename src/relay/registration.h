// Registering wakeup URLs with the webhook relay, which POSTs a
// repository's events to every URL whose registration matches them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/error.h"

namespace relay {

// What the relay should deliver where. Issue 0 and an empty branch make a
// wildcard for every event of the repository.
struct agentRegistration {
  std::string Repo;  // owner/name
  int64_t Issue = 0;
  std::string Branch{};
  std::string URL{};
};

// The registration as compact JSON; issue and branch are left out when
// unset.
std::string encodeRegistration(const agentRegistration& registration);

// Sends `registration` to `url` (the relay base URL + "/register") with
// `method`: "POST" registers, "DELETE" deregisters. Any status below 300 is
// success.
util::Error relayCall(std::string_view method, const std::string& url,
                      const agentRegistration& registration,
                      net::HttpClient& client = net::DefaultHttpClient());

// How long the registration at start-up may take: a relay that accepts the
// connection and never answers must not hold a service before it serves.
// 30 seconds; ORVANE_REGISTER_TIMEOUT_MS shortens it for tests.
std::chrono::milliseconds registrationTimeout();

}  // namespace relay
