/*
 * Answers permission questions with one GET per call and no cache, so a changed access level shows
 * at the next lookup. The repository name is checked before anything is sent, then the reply is
 * decoded through the private ReadJson overload.
 */
#include "forgejo/permission_lookup.h"

#include "forgejo/api_get.h"
#include "forgejo/repo_name.h"
#include "forgejo/url.h"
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
  // The name goes into the path unescaped because its slash must stay a separator, so this check
  // has to come before the path is built. The user name is escaped there instead.
  if (util::Error invalid = CheckRepoName(repo)) return invalid;
  util::Result<net::HttpResponse> reply =
      GetAPI({.base_url = base_url_, .token = token_, .client = client_.get()},
             "repos/" + repo + "/collaborators/" + PathSegmentEscape(user) + "/permission");
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  // Only a plain yes or no counts; anything else denies.
  if (response.status != 200) {
    return util::Error("Forgejo returned HTTP " + std::to_string(response.status));
  }
  permissionReply answer;
  // An empty permission is an error too, so a successful result holds some text.
  if (util::DecodeJson(response.body, answer) || answer.Permission.empty()) {
    return util::Error("Forgejo returned HTTP 200 without a permission");
  }
  return answer.Permission;
}

}  // namespace forgejo
