// The two calls the dispatcher makes to a slot's wakeup listener.
#include "dispatcher/dispatcher.h"
#include "dispatcher/json_fields.h"
#include "util/utf8.h"

namespace dispatcher {

util::Error Dispatcher::verifySlotIdentity(const slotState& slot) {
  util::Result<net::HttpResponse> reply =
      client_.Do({.method = "GET", .url = slot.Config.URL + "/healthz"});
  if (!reply.ok()) return util::Wrap("healthz unreachable", reply.error());
  if (reply.value().status != 200) {
    return util::Error(util::Format("healthz returned %d", reply.value().status));
  }
  // A listener without a slot name, or one that answers something other
  // than its identity, is taken at its word: only a different name fails.
  std::string reported;
  util::Result<nlohmann::json> body = ParseJson(reply.value().body);
  if (!body.ok() || ReadJsonObject(body.value(), {StringField("slot", reported)})) {
    return util::Error();
  }
  if (reported.empty() || reported == slot.Config.Name) return util::Error();
  return util::Error(
      util::Format("identity mismatch: expected %q, got %q", slot.Config.Name, reported));
}

util::Error Dispatcher::postToSlot(const slotState& slot, std::string_view message) {
  util::Result<net::HttpResponse> reply = client_.Do({
      .method = "POST",
      .url = slot.Config.URL + "/wakeup",
      .headers = {{"Content-Type", "application/json"}},
      .body = std::string(message),
  });
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 300) return util::Error();
  return util::Error(util::Format("slot returned HTTP %d: %s", reply.value().status,
                                  util::TrimSpace(reply.value().body)));
}

}  // namespace dispatcher
