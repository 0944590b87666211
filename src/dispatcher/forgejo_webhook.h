// Forgejo's own webhooks on the dispatcher's `POST /forgejo`, for events in
// real time without a relay. The signature is the caller's credential, so
// any address may call; nothing of a delivery is read before its signature
// has been checked. A delivery that stands for an event goes on exactly as
// that event delivered by the relay would.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/recent_comments.h"
#include "net/http_server.h"
#include "util/hmac_sha256.h"
#include "util/logger.h"

namespace dispatcher {

// How many delivery ids are remembered, and for how long: Forgejo never
// repeats one by itself, so a repeat is a captured delivery played again.
inline constexpr std::size_t kRememberedDeliveries = 10000;
inline constexpr std::chrono::hours kDeliveryMemory{24};

// Safe to call from any thread.
class ForgejoWebhook {
 public:
  // `bodyLimit` is what the server keeps of a body: a body that fills it
  // may have been cut, which no signature would match. The dispatcher, the
  // HMAC and the logger must outlive this.
  ForgejoWebhook(std::string secret, const util::HmacSha256& hmac, Dispatcher& dispatcher,
                 util::Logger& logger, std::size_t bodyLimit);

  // The route's quick answer, never blocking: 405 for another method, 413
  // for a body too large, 401 without a valid signature, 400 for a payload
  // that is not JSON; 200 for a repeated delivery, for a delivery that
  // stands for no event, and for an event that touches no slot. Returns
  // std::nullopt for an event left with the request for Handle.
  std::optional<net::ServerResponse> Screen(const net::ServerRequest& request);
  // Acts on the event Screen left, and answers 200 once it is handled.
  net::ServerResponse Handle(const net::ServerRequest& request);

 private:
  const std::string secret_;
  const util::HmacSha256& hmac_;
  Dispatcher& dispatcher_;
  util::Logger& logger_;
  const std::size_t bodyLimit_;
  // The delivery ids seen, guarding itself.
  RecentTexts deliveries_;
};

}  // namespace dispatcher
