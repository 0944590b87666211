/*
 * Builds the authenticated request from base URL, API prefix and caller's path, leaving the status
 * for the caller to judge; StatusError words the refusal.
 */
#include "forgejo/api_get.h"

#include "net/url.h"
#include "util/control_escape.h"
#include "util/utf8.h"

namespace forgejo {

util::Result<net::HttpResponse> GetAPI(const APIAccess& api, std::string_view path) {
  const std::string url = api.base_url + "/api/v1/" + std::string(path);
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(url); !parsed.ok()) return parsed.error();
  return api.client->Do({
      .method = "GET",
      .url = url,
      .headers = {{"Accept", "application/json"}, {"Authorization", "token " + api.token}},
  });
}

util::Error StatusError(const net::HttpResponse& response) {
  std::string message = "Forgejo returned HTTP " + std::to_string(response.status);
  const std::string body(util::TrimSpace(response.body));
  // A body of only white space adds nothing, so the message then ends at the status without a
  // dangling colon.
  if (!body.empty()) message += ": " + util::CapQuotedBody(body);
  return util::Error(message);
}

}  // namespace forgejo
