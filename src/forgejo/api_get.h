// The authenticated GET that the dispatcher's questions to Forgejo share:
// who the token is, what a user may do, what comments and issues say.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/error.h"

namespace forgejo {

// Where the dispatcher's Forgejo calls go and as whom. The client is
// borrowed and bounds every call; it must outlive the calls.
struct APIAccess {
  std::string base_url;  // scheme and host, joined to the API path as written
  std::string token;
  net::HttpClient* client = nullptr;
};

// GETs BASE/api/v1/PATH (`path` without its leading slash, query included,
// already escaped) with the token and "Accept: application/json", and
// returns the reply whatever its status. A malformed URL fails before any
// call; transport failures come back unchanged.
util::Result<net::HttpResponse> GetAPI(const APIAccess& api, std::string_view path);

// "Forgejo returned HTTP <status>: <body trimmed and capped>", the error of
// a reply that did not answer the question.
util::Error StatusError(const net::HttpResponse& response);

}  // namespace forgejo
