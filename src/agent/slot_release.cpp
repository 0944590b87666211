/*
 * Turns a slot's release into one JSON POST and folds transport failures and HTTP statuses into a
 * single util::Error, which callers test as a condition.
 */
#include "agent/slot_release.h"

#include "net/http_client.h"
#include "util/json_writer.h"
#include "util/control_escape.h"

namespace agent {

util::Error notifyDispatcherDone(std::string_view dispatcher_url,
                                 std::string_view slot_name, net::HttpClient& client,
                                 const std::optional<ReleasedWork>& work) {
  util::JsonObjectWriter body;
  body.String("slot", slot_name);
  // The wakeup command passes no work on exit, so its body carries the slot alone.
  if (work) {
    body.Int("issue", work->issue);
    if (!work->repo.empty()) body.String("repo", work->repo);
  }
  util::Result<net::HttpResponse> reply = client.Do({
      .method = "POST",
      .url = std::string(dispatcher_url) + "/slot/free",
      .headers = {{"Content-Type", "application/json"}},
      .body = body.Finish(),
  });
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 300) return util::Error();
  // Reached from 300 up, so a 302 reply is an error too: "HTTP 302: " and its body as
  // CapQuotedBody returns it.
  return util::Error("HTTP " + std::to_string(reply.value().status) + ": " +
                     util::CapQuotedBody(reply.value().body));
}

}  // namespace agent
