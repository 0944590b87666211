#include "forgejo/client.h"

#include "forgejo/url.h"

namespace forgejo {

util::Result<std::string> forgejoClient::getBody(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  net::HttpRequest request{
      .method = "GET",
      .url = "https://" + host + "/api/v1/" + std::string(path),
      .headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}},
  };
  // A malformed URL is refused here, by the same rules everywhere, rather
  // than by whatever the transport happens to make of it.
  if (util::Result<ParsedUrl> parsed = ParseUrl(request.url); !parsed.ok()) return parsed.error();
  util::Result<net::HttpResponse> reply = client.Do(request);
  if (!reply.ok()) return reply.error();
  net::HttpResponse& response = reply.value();
  if (response.status >= 400) {
    return util::Error("HTTP " + std::to_string(response.status) + ": " + response.body);
  }
  return std::move(response.body);
}

util::Result<net::HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                              std::string body) {
  if (util::Result<ParsedUrl> parsed = ParseUrl(url); !parsed.ok()) return parsed.error();
  return net::HttpRequest{
      .method = "POST",
      .url = url,
      .headers = {{"Authorization", "token " + token},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"}},
      .body = std::move(body),
  };
}

}  // namespace forgejo
