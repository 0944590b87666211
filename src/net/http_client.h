// Outgoing HTTP calls. Every part of orvane that calls out goes through
// HttpClient; libcurl does the work but is only loaded on the first call, so
// commands that make no call never pay for loading it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace net {

struct HttpRequest {
  std::string method{};  // "GET", "POST", "DELETE", ...
  std::string url{};     // used exactly as given
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent when not empty
};

struct HttpResponse {
  int status = 0;
  std::string body;  // the whole body
};

struct HttpClientOptions {
  // Bound on a whole call; zero means no bound.
  std::chrono::milliseconds timeout{0};
};

// Sends requests; safe to use from many threads at once. Connections are
// kept and reused between calls made through the same client.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the final reply after redirects. Any
  // status is a reply; only transport failures are errors, written as
  // `Post "URL": <reason>`.
  util::Result<HttpResponse> Do(const HttpRequest& request);

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client without a time-out.
HttpClient& DefaultHttpClient();

}  // namespace net
