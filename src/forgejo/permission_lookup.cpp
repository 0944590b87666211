/*
 * Asks the server for a user's permission on a repository and returns the word it answers with,
 * leaving its meaning to the caller. Every doubtful outcome becomes an error, so a returned string
 * is never empty.
 */
#include "forgejo/permission_lookup.h"

#include "forgejo/repo_name.h"
#include "forgejo/url.h"
#include "net/url.h"
#include "util/json_read.h"

namespace forgejo {
namespace {

struct permissionReply {
  std::string Permission;
};

util::Error ReadJson(const util::JsonValue& json, permissionReply& reply) {
  return util::JsonObjectReader(json).Field("permission", reply.Permission).Read();
}

}  // namespace

HTTPPermissionLookup::HTTPPermissionLookup(std::string base_url, std::string token,
                                           std::unique_ptr<net::HttpClient> client)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

util::Result<std::string> HTTPPermissionLookup::Permission(const std::string& repo,
                                                           const std::string& user) {
  if (util::Error invalid = CheckRepoName(repo)) return invalid;
  // The user is escaped so that a "/" in it cannot add a path segment; the repository keeps its
  // own slash and relies on the check above.
  const std::string url = base_url_ + "/api/v1/repos/" + repo + "/collaborators/" +
                          PathSegmentEscape(user) + "/permission";
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(url); !parsed.ok()) return parsed.error();
  util::Result<net::HttpResponse> reply = client_->Do({
      .method = "GET",
      .url = url,
      .headers = {{"Accept", "application/json"}, {"Authorization", "token " + token_}},
  });
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  // Only a plain yes or no counts; anything else denies.
  if (response.status != 200) {
    return util::Error("Forgejo returned HTTP " + std::to_string(response.status));
  }
  permissionReply answer;
  // DecodeJson yields an error that tests true on failure. A reply such as {} may decode yet leave
  // the field empty, hence the second test.
  if (util::DecodeJson(response.body, answer) || answer.Permission.empty()) {
    return util::Error("Forgejo returned HTTP 200 without a permission");
  }
  return answer.Permission;
}

}  // namespace forgejo
