// The dispatcher's question to Forgejo: what access a user has to a
// repository.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "forgejo/permission_lookup_interface.h"
#include "net/http_client.h"
#include "util/error.h"

namespace forgejo {

// Asks as the owner of `Token`, which Forgejo answers only when it belongs
// to a site admin or an admin of the repository. Nothing changes after
// construction, so any number of threads may ask at once.
class HTTPPermissionLookup : public PermissionLookup {
 public:
  // `base_url` as for HTTPCommenter; `client` bounds every lookup.
  HTTPPermissionLookup(std::string base_url, std::string token,
                       std::unique_ptr<net::HttpClient> client);

  // GETs BASE/api/v1/repos/REPO/collaborators/USER/permission (the user
  // escaped as one path segment) and returns the reply's "permission".
  // Any status but 200 fails with "Forgejo returned HTTP <status>"; so does
  // a body without a permission. Transport failures come back unchanged.
  util::Result<std::string> Permission(const std::string& repo, const std::string& user) override;

 private:
  const std::string base_url_;
  const std::string token_;
  const std::unique_ptr<net::HttpClient> client_;
};

}  // namespace forgejo
