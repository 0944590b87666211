// Outgoing HTTP calls. Every part of orvane that calls out goes through
// HttpClient; libcurl does the work but is only loaded on the first call, so
// commands that make no call never pay for loading it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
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
  // The final reply's header fields in the order received, values without
  // surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers{};

  // The first value of header `name` (compared without regard to ASCII
  // case), "" when absent.
  std::string Header(std::string_view name) const;
};

// Receives the final reply's body piece by piece, with the reply's status;
// returns false to stop the transfer (which then fails).
using BodyStream = std::function<bool(int status, std::string_view piece)>;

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

  // As Do, but hands the final reply's body to `sink` as it arrives instead
  // of keeping it (the returned body is empty), so a body of any size passes
  // through bounded memory. Bodies of redirects are not passed on. Unlike
  // Do, a body cut short is an error: the caller has already used what came.
  util::Result<HttpResponse> Stream(const HttpRequest& request, const BodyStream& sink);

 private:
  struct Pool;
  util::Result<HttpResponse> Call(const HttpRequest& request, const BodyStream* sink);

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client without a time-out.
HttpClient& DefaultHttpClient();

// From now on libcurl (and the libraries it loaded) is closed whenever the
// last HttpClient goes, and opened again by the next one: for a long-lived
// process that calls out only now and then. OpenSSL stays mapped: it keeps
// itself loaded for the life of the process.
void CloseCurlWhenUnused();

}  // namespace net
