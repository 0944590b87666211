/*
 * Sends one registration to the relay as a JSON request and reduces the outcome to a single error
 * value, empty on success. Registering and deregistering share the same body and path through the
 * code; only the method differs.
 */
#include "relay/registration.h"

#include "net/http_client.h"
#include "util/control_escape.h"
#include "util/json_writer.h"
#include "util/test_timeout.h"

namespace relay {

std::string encodeRegistration(const agentRegistration& registration) {
  util::JsonObjectWriter json;
  json.String("repo", registration.Repo);
  if (registration.Issue != 0) json.Int("issue", registration.Issue);
  if (!registration.Branch.empty()) json.String("branch", registration.Branch);
  json.String("url", registration.URL);
  return json.Finish();
}

util::Error relayCall(std::string_view method, const std::string& url,
                      const agentRegistration& registration, net::HttpClient& client) {
  util::Result<net::HttpResponse> reply = client.Do({
      .method = std::string(method),
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = encodeRegistration(registration),
  });
  // No usable response came back, so the client's own error is returned; a relay that answers 404
  // gets past this and is reported below with its status and a capped, quoted body.
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 300) return util::Error();
  return util::Error("relay returned HTTP " +
                     std::to_string(reply.value().status) + ": " +
                     util::CapQuotedBody(reply.value().body));
}

std::chrono::milliseconds registrationTimeout() {
  return util::TimeoutFromEnvironment("ORVANE_REGISTER_TIMEOUT_MS", std::chrono::seconds(30));
}

}  // namespace relay
