// Who the token belongs to: the account under which the dispatcher's own
// comments appear on Forgejo.
#pragma once

#include <string>

#include "net/http_client.h"
#include "util/error.h"

namespace forgejo {

// GETs BASE/api/v1/user with `token` and returns the reply's "login". Any
// status but 200 fails with "Forgejo returned HTTP <status>" (a token
// without the read:user scope gets 403); so does a reply without a login.
// Transport failures come back unchanged.
util::Result<std::string> FetchOwnLogin(const std::string& base_url, const std::string& token,
                                        net::HttpClient& client);

}  // namespace forgejo
