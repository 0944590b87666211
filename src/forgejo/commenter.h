// The dispatcher's way of commenting on issues, over the Forgejo REST API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "forgejo/commenter_interface.h"
#include "net/http_client.h"
#include "util/error.h"

namespace forgejo {

// Posts comments as the owner of `Token`. Nothing changes after
// construction, and the HTTP client is safe for concurrent use, so any
// number of threads may call PostComment at once.
class HTTPCommenter : public Commenter {
 public:
  // `base_url` is the server's URL with scheme and host, joined to the API
  // path as written (so without a trailing slash). `client` carries the
  // time-out that bounds every comment.
  HTTPCommenter(std::string base_url, std::string token, std::unique_ptr<net::HttpClient> client);

  // POSTs {"body": body} to BASE/api/v1/repos/REPO/issues/ISSUE/comments.
  // A status below 300 is success and its body is not read; any other
  // fails with "Forgejo returned HTTP <status>: <body trimmed>". Transport
  // failures come back unchanged.
  util::Error PostComment(const std::string& repo, int64_t issue, const std::string& body) override;

  const std::string BaseURL;
  const std::string Token;
  const std::unique_ptr<net::HttpClient> Client;
};

}  // namespace forgejo
