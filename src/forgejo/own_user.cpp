/*
 * Asks Forgejo which account a token belongs to. GetAPI fetches the reply, DecodeJson fills a
 * private struct through the ReadJson overload here, and the login is handed back.
 */
#include "forgejo/own_user.h"

#include "forgejo/api_get.h"
#include "util/json_read.h"

namespace forgejo {
namespace {

struct userReply {
  std::string Login;
};

util::Error ReadJson(const util::JsonValue& json, userReply& reply) {
  return util::JsonObjectReader(json).Field("login", reply.Login).Read();
}

}  // namespace

util::Result<std::string> FetchOwnLogin(const std::string& base_url, const std::string& token,
                                        net::HttpClient& client) {
  util::Result<net::HttpResponse> reply =
      GetAPI({.base_url = base_url, .token = token, .client = &client}, "user");
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  if (response.status != 200) {
    return util::Error("Forgejo returned HTTP " + std::to_string(response.status));
  }
  userReply user;
  // DecodeJson's result tests true when decoding failed, so an unreadable body and an empty login
  // end in the same error.
  if (util::DecodeJson(response.body, user) || user.Login.empty()) {
    return util::Error("Forgejo returned HTTP 200 without a login");
  }
  return user.Login;
}

}  // namespace forgejo
