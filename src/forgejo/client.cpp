/*
 * Builds authenticated requests and sends the GET ones through the borrowed HTTP client. fetch and
 * stream share one request builder and refuse a malformed URL before anything is sent; getBody
 * adds the status check on top of fetch. POST requests are only built here, and sending them is
 * left to the caller.
 */
#include "forgejo/client.h"

#include "net/url.h"
#include "util/control_escape.h"

namespace forgejo {

namespace {

net::HttpRequest GetRequest(const forgejoClient& client, std::string_view path, std::string accept,
                            std::vector<std::pair<std::string, std::string>> headers) {
  // Both "/repos/x" and "repos/x" give ".../api/v1/repos/x"; a second leading slash would stay.
  if (path.starts_with('/')) path.remove_prefix(1);
  net::HttpRequest request{
      .method = "GET",
      .url = "https://" + client.host + "/api/v1/" + std::string(path),
      .headers = {{"Authorization", "token " + client.token}, {"Accept", std::move(accept)}},
  };
  // Extra headers are appended after Authorization and Accept and do not replace them, so a caller
  // repeating one of those names adds a second entry.
  for (auto& header : headers) request.headers.push_back(std::move(header));
  return request;
}

}  // namespace

util::Result<net::HttpResponse> forgejoClient::fetch(
    std::string_view path, std::vector<std::pair<std::string, std::string>> headers) const {
  const net::HttpRequest request = GetRequest(*this, path, "application/json", std::move(headers));
  // A malformed URL is refused here, by the same rules everywhere, rather
  // than by whatever the transport happens to make of it.
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(request.url); !parsed.ok()) return parsed.error();
  return client.Do(request);
}

util::Result<net::HttpResponse> forgejoClient::stream(
    std::string_view path, std::string accept,
    std::vector<std::pair<std::string, std::string>> headers, const net::BodyStream& sink) const {
  const net::HttpRequest request = GetRequest(*this, path, std::move(accept), std::move(headers));
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(request.url); !parsed.ok()) return parsed.error();
  return client.Stream(request, sink);
}

util::Result<std::string> forgejoClient::getBody(std::string_view path) const {
  util::Result<net::HttpResponse> reply = fetch(path);
  if (!reply.ok()) return reply.error();
  net::HttpResponse& response = reply.value();
  // Redirect statuses that reach this point count as success: 304 returns its body, 404 becomes an
  // error.
  if (response.status >= 400) {
    return util::Error("HTTP " + std::to_string(response.status) + ": " +
                       util::CapQuotedBody(response.body));
  }
  // The reply is local to this call, so its body can be moved out instead of copied.
  return std::move(response.body);
}

util::Result<net::HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                              std::string body) {
  // Checked before building, so a caller that gets a request knows its URL has parsed.
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(url); !parsed.ok()) return parsed.error();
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
