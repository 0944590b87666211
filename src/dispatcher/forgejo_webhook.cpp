/*
 * Answers Forgejo's webhook requests in two steps. Screen refuses or ignores what it can at once,
 * in a fixed order: method, size, signature, repeated delivery, then payload. What remains goes to
 * the dispatcher's ScreenEvent, which may leave the event in request.screened, and Handle passes
 * it on to HandleScreened. The memory of delivery ids is the state shared between requests.
 */
#include "dispatcher/forgejo_webhook.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "dispatcher/forgejo_payload.h"
#include "forgejo/webhook_signature.h"
#include "util/ascii.h"
#include "util/format.h"

namespace dispatcher {
namespace {

// The value of the first of `names` the request carries, "" when none.
std::string_view FirstHeader(const net::ServerRequest& request,
                             std::initializer_list<std::string_view> names) {
  // The order of the names decides, not that of the headers: a Forgejo header wins even when its
  // Gitea twin comes first in the request. The view returned points into the request's headers.
  for (const std::string_view wanted : names) {
    for (const auto& [name, value] : request.headers) {
      if (util::EqualFoldAscii(name, wanted)) return util::TrimBlanks(value);
    }
  }
  return {};
}

}  // namespace

ForgejoWebhook::ForgejoWebhook(std::string secret, const util::HmacSha256& hmac,
                               Dispatcher& dispatcher, util::Logger& logger,
                               std::size_t bodyLimit)
    : secret_(std::move(secret)),
      hmac_(hmac),
      dispatcher_(dispatcher),
      logger_(logger),
      bodyLimit_(bodyLimit),
      deliveries_(kDeliveryMemory, kRememberedDeliveries) {}

std::optional<net::ServerResponse> ForgejoWebhook::Screen(const net::ServerRequest& request) {
  // Handle takes a filled screened as proof that Screen has run, so nothing from earlier may
  // remain in it.
  request.screened.reset();
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  if (request.body.size() >= bodyLimit_) return net::TextReply(413, "request body too large");
  switch (forgejo::CheckWebhookSignature(request.headers, request.body, secret_, hmac_)) {
    case forgejo::SignatureCheck::kMissing:
      dispatcher_.metrics().CountRefusal(Refusal::kAccess);
      return net::TextReply(401, "missing signature");
    case forgejo::SignatureCheck::kMismatch:
      dispatcher_.metrics().CountRefusal(Refusal::kAccess);
      return net::TextReply(401, "invalid signature");
    case forgejo::SignatureCheck::kValid:
      break;
  }
  const std::string_view delivery = FirstHeader(request, {"X-Forgejo-Delivery", "X-Gitea-Delivery"});
  // Reached only with a valid signature, so unsigned requests cannot use up the remembered ids. A
  // delivery without an id skips the check and goes on.
  if (!delivery.empty() && !deliveries_.AddIfNew(delivery)) {
    dispatcher_.metrics().CountRefusal(Refusal::kDuplicate);
    logger_.Log(util::Format("dispatcher: ignoring repeated Forgejo delivery %q", delivery));
    return net::ServerResponse();
  }
  const std::string_view event = FirstHeader(request, {"X-Forgejo-Event", "X-Gitea-Event"});
  util::Result<forgejoPayload> payload = readForgejoPayload(event, request.body);
  if (!payload.ok()) return net::TextReply(400, "invalid JSON");
  if (!payload.value().Event) {
    logger_.Log(util::Format("dispatcher: ignoring Forgejo event %q action %q", event,
                             payload.value().Action));
    return net::ServerResponse();
  }
  return dispatcher_.ScreenEvent(std::move(*payload.value().Event), request);
}

net::ServerResponse ForgejoWebhook::Handle(const net::ServerRequest& request) {
  // Screening twice would find the delivery id already recorded and answer 200 as for a repeat,
  // without acting on the event.
  if (!request.screened.has_value()) {
    if (std::optional<net::ServerResponse> answer = Screen(request)) return *answer;
  }
  return dispatcher_.HandleScreened(request);
}

}  // namespace dispatcher
