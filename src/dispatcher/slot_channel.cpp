// The two calls the dispatcher makes to a slot's wakeup listener.
#include "dispatcher/dispatcher.h"
#include "util/json_read.h"
#include "util/utf8.h"
#include "util/control_escape.h"

namespace dispatcher {
namespace {

// What a listener says about itself on /healthz.
struct healthReply {
  std::string Slot;
};

util::Error ReadJson(const util::JsonValue& json, healthReply& reply) {
  return util::JsonObjectReader(json).Field("slot", reply.Slot).Read();
}

}  // namespace

util::Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) {
  const util::Error failed = checkSlotIdentity(slot);
  // Every check says whether the slot is up, whoever made it.
  if (const std::optional<std::size_t> index = slotIndex(slot.Name)) {
    metrics_.CountSlotCall(*index, failed.ok());
    metrics_.SetSlotUp(*index, failed.ok());
  }
  return failed;
}

util::Error Dispatcher::checkSlotIdentity(const SlotConfig& slot) {
  util::Result<net::HttpResponse> reply =
      client_.Do({.method = "GET", .url = slot.URL + "/healthz"});
  if (!reply.ok()) return util::Wrap("healthz unreachable", reply.error());
  if (reply.value().status != 200) {
    return util::Error(util::Format("healthz returned %d", reply.value().status));
  }
  // A listener without a slot name, or one that answers something other
  // than its identity, is taken at its word: only a different name fails.
  healthReply health;
  if (util::DecodeJson(reply.value().body, health)) return util::Error();
  const std::string& reported = health.Slot;
  if (reported.empty() || reported == slot.Name) return util::Error();
  return util::Error(
      util::Format("identity mismatch: expected %q, got %q", slot.Name, reported));
}

util::Error Dispatcher::postToSlot(const SlotConfig& slot, std::string_view message) {
  const util::Error failed = sendToSlot(slot, message);
  if (const std::optional<std::size_t> index = slotIndex(slot.Name)) {
    metrics_.CountSlotCall(*index, failed.ok());
  }
  return failed;
}

util::Error Dispatcher::sendToSlot(const SlotConfig& slot, std::string_view message) {
  util::Result<net::HttpResponse> reply = client_.Do({
      .method = "POST",
      .url = slot.URL + "/wakeup",
      .headers = {{"Content-Type", "application/json"}},
      .body = std::string(message),
  });
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 300) return util::Error();
  return util::Error(util::Format("slot returned HTTP %d: %s", reply.value().status,
                                  util::CapQuotedBody(util::TrimSpace(reply.value().body))));
}

}  // namespace dispatcher
