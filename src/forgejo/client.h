// Authenticated calls to the Forgejo REST API (version 1) for the ci
// commands: a GET whose JSON answer fills a record, and the POST requests
// they send themselves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "util/error.h"
#include "util/json_read.h"

namespace forgejo {

// One command run's view of a Forgejo server. Used from one thread; the
// client is borrowed and must outlive it.
struct forgejoClient {
  std::string host;   // host name, optionally with ":port"; reached over HTTPS
  std::string repo;   // owner/name
  std::string token;  // access token, sent as "Authorization: token ..."
  net::HttpClient& client;

  // GETs https://HOST/api/v1/PATH (one leading "/" of `path` dropped; the
  // path is used as written, query included) and returns the body of a
  // reply below 400. Other replies fail with "HTTP <status>: <body>", the
  // body as received; transport failures come back unchanged.
  util::Result<std::string> getBody(std::string_view path) const;

  // GETs https://HOST/api/v1/PATH as getBody does, with `headers` added,
  // and returns the reply whatever its status, for callers that give a
  // status a meaning of their own.
  util::Result<net::HttpResponse> fetch(
      std::string_view path,
      std::vector<std::pair<std::string, std::string>> headers = {}) const;

  // As fetch, but the body goes to `sink` as it arrives (see
  // net::HttpClient::Stream); `accept` is sent as the Accept header.
  util::Result<net::HttpResponse> stream(std::string_view path, std::string accept,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         const net::BodyStream& sink) const;

  // As getBody, then reads the body into `out` with the JSON reading rules
  // of util/json_read.h. On failure `out` must not be used.
  template <typename T>
  util::Error get(std::string_view path, T& out) const {
    util::Result<std::string> body = getBody(path);
    if (!body.ok()) return body.error();
    return util::DecodeJson(body.value(), out);
  }
};

// Returns a POST request for `url` carrying `body`, with the headers
// Authorization ("token " and the token), Content-Type and Accept (both
// "application/json"); fails with `parse "URL": <reason>` when the URL is
// malformed.
util::Result<net::HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                              std::string body);

}  // namespace forgejo
