// Placeholder until the libcurl-backed client lands.
#include "net/http_client.h"

namespace net {
struct HttpClient::Pool {};
HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}
HttpClient::~HttpClient() = default;
util::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  return util::Error("not built yet: " + request.url);
}
HttpClient& DefaultHttpClient() {
  static HttpClient client;
  return client;
}
}  // namespace net
