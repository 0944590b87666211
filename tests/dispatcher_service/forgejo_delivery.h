// Webhook deliveries as Forgejo itself sends them to `POST /forgejo`: its
// payloads (Go's JSON: members in struct order, `<` as \u003c) and its
// headers, under Forgejo's, Gitea's and GitHub's names, signed with a
// secret the way Forgejo signs them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http_client.h"
#include "util/hex.h"
#include "util/json_writer.h"

namespace service_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The lower-case hex HMAC of `body` under `secret` (SHA-256, or SHA-1 for
// the old X-Hub-Signature).
inline std::string HmacHex(const std::string& secret, const std::string& body, bool sha1 = false) {
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers, so one buffer serves both
  // hashes. `length` comes back as the bytes really written: 32 for SHA-256, which gives 64 hex
  // digits, and 20 for SHA-1, which gives 40.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The body goes in with its explicit size, so a zero byte within it is signed like any other.
  // The key length is cast because this OpenSSL call takes it as an int.
  HMAC(sha1 ? EVP_sha1() : EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string hex;
  // Only the first `length` bytes were filled in; the rest of the buffer is uninitialised and must
  // not be read.
  for (unsigned int i = 0; i < length; ++i) util::AppendHex(hex, digest[i], 2);
  return hex;
}

// Every header Forgejo puts on a delivery of `event` (`type` its finer
// X-Forgejo-Event-Type), signed with `secret`; nothing signed when the
// secret is empty, as from a hook without one.
inline Headers ForgejoHeaders(const std::string& event, const std::string& type,
                              const std::string& delivery, const std::string& body,
                              const std::string& secret) {
  // An empty secret gives empty strings here rather than an HMAC under an empty key. The signature
  // headers below are then still sent, but with empty values.
  const std::string sha256 = secret.empty() ? "" : HmacHex(secret, body);
  const std::string sha1 = secret.empty() ? "" : HmacHex(secret, body, true);
  // The order is relied on: ForgejoWebhookTest takes element 5 as X-Forgejo-Signature, so a header
  // put in before it shifts that index. The three plain signature headers share the bare SHA-256
  // digits, while the two X-Hub ones carry a "sha1=" or "sha256=" prefix, left out when there is
  // no signature.
  return {
      {"User-Agent", "Go-http-client/1.1"},
      {"Content-Type", "application/json"},
      {"X-Forgejo-Delivery", delivery},
      {"X-Forgejo-Event", event},
      {"X-Forgejo-Event-Type", type},
      {"X-Forgejo-Signature", sha256},
      {"X-Gitea-Delivery", delivery},
      {"X-Gitea-Event", event},
      {"X-Gitea-Event-Type", type},
      {"X-Gitea-Signature", sha256},
      {"X-Gogs-Delivery", delivery},
      {"X-Gogs-Event", event},
      {"X-Gogs-Event-Type", type},
      {"X-Gogs-Signature", sha256},
      {"X-Hub-Signature", sha1.empty() ? "" : "sha1=" + sha1},
      {"X-Hub-Signature-256", sha256.empty() ? "" : "sha256=" + sha256},
      {"X-GitHub-Delivery", delivery},
      {"X-GitHub-Event", event},
      {"X-GitHub-Event-Type", type},
  };
}

// `headers` without those whose name starts with one of `prefixes`.
inline Headers Without(Headers headers, const std::vector<std::string>& prefixes) {
  // Matching is by prefix and case-sensitive. "X-Hub-Signature" therefore removes
  // X-Hub-Signature-256 as well, while "X-Hub-Signature-256" leaves the SHA-1 header in place.
  // `headers` is a copy, so one signed list can serve many test cases.
  std::erase_if(headers, [&](const auto& header) {
    for (const std::string& prefix : prefixes) {
      if (header.first.starts_with(prefix)) return true;
    }
    return false;
  });
  return headers;
}

// `headers` with every value of `name` replaced by `value`.
inline Headers With(Headers headers, const std::string& name, const std::string& value) {
  // Only a header already in the list changes; a name that is absent is not added. The name must
  // match exactly, and the caller's own list stays as it was because this works on a copy.
  for (auto& header : headers) {
    if (header.first == name) header.second = value;
  }
  return headers;
}

// POSTs `body` with `headers` to /forgejo on a fresh connection to
// `address`:`port` and reads the whole reply.
inline test_support::RawReply PostToForgejoRoute(int port, const Headers& headers,
                                                 const std::string& body,
                                                 const std::string& address = "127.0.0.1",
                                                 const std::string& method = "POST") {
  test_support::RawHttpClient client(port, address);
  // ADD_FAILURE marks the test as failed without leaving it, and an ASSERT macro cannot be used in
  // a function that returns a value. The caller gets an empty reply and goes on to its own checks.
  if (!client.connected()) {
    ADD_FAILURE() << "connect: " << client.error();
    return {};
  }
  // The request is put together by hand so that the headers go out exactly as given, empty values
  // included. "Connection: close" asks the server to end the connection after its reply, which is
  // what lets ReadToEnd below finish before its time limit.
  std::string request = method + " /forgejo HTTP/1.1\r\nHost: " + address + ":" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  // Names and values are written unescaped, so neither may hold a line break: it would end the
  // header early.
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // The length is that of `body` in bytes, and the body follows unchanged. The signature was made
  // over these same bytes, so any rewriting here would invalidate it.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A failed send is recorded but does not return: a server that refuses a large body may answer
  // before it has taken all of it, and that answer is still read below.
  if (!client.Send(request)) ADD_FAILURE() << "the request could not be sent";
  const std::optional<test_support::RawReply> reply =
      test_support::ParseRawReply(client.ReadToEnd(std::chrono::seconds(30)));
  if (!reply) {
    ADD_FAILURE() << "no HTTP reply from /forgejo";
    return {};
  }
  return *reply;
}

// A user object in which only the id and login vary; the login also fills the e-mail address, both
// URLs and `username`. It is inserted unescaped, so it must need no escaping in JSON or in a URL.
inline std::string ForgejoUser(int64_t id, const std::string& login) {
  return R"({"id":)" + std::to_string(id) + R"(,"login":")" + login +
         R"(","login_name":"","source_id":0,"full_name":"","email":")" + login +
         R"(@example.com","avatar_url":"https://forgejo.example.com/avatars/)" + login +
         R"(","html_url":"https://forgejo.example.com/)" + login +
         R"(","language":"","is_admin":false,"last_login":"0001-01-01T00:00:00Z","created":"2024-05-01T09:00:00+02:00","restricted":false,"active":false,"prohibit_login":false,"location":"","pronouns":"","website":"","description":"","visibility":"public","followers_count":0,"following_count":0,"starred_repos_count":0,"username":")" +
         login + "\"}";
}

// The repository object of every payload (Forgejo sends some 70 members).
inline std::string ForgejoRepository(const std::string& full_name) {
  // Splits at the first slash: "ambrel/orvane" gives the name "orvane" here and the owner "ambrel"
  // below. Without a slash, find returns npos and npos + 1 wraps to 0, so name and owner would
  // both be the whole string.
  const std::string name = full_name.substr(full_name.find('/') + 1);
  // The repository id is fixed at 17, the same number that the issue's short repository object and
  // the `repo_id` members of a pull request's base and head carry.
  return R"({"id":17,"owner":)" + ForgejoUser(2, full_name.substr(0, full_name.find('/'))) +
         R"(,"name":")" + name + R"(","full_name":")" + full_name +
         R"(","description":"","empty":false,"private":true,"fork":false,"template":false,"parent":null,"mirror":false,"size":412,"language":"","languages_url":"https://forgejo.example.com/api/v1/repos/)" +
         full_name + R"(/languages","html_url":"https://forgejo.example.com/)" + full_name +
         R"(","url":"https://forgejo.example.com/api/v1/repos/)" + full_name +
         R"(","link":"","ssh_url":"","clone_url":"","original_url":"","website":"","stars_count":0,"forks_count":0,"watchers_count":1,"open_issues_count":3,"open_pr_counter":1,"release_counter":0,"default_branch":"main","archived":false,"created_at":"2024-05-01T09:00:00+02:00","updated_at":"2025-03-02T10:00:00+01:00","archived_at":"1970-01-01T01:00:00+01:00","permissions":{"admin":true,"push":true,"pull":true},"has_issues":true,"internal_tracker":{"enable_time_tracker":true,"allow_only_contributors_to_track_time":true,"enable_issue_dependencies":true},"has_wiki":true,"has_pull_requests":true,"has_projects":true,"has_releases":true,"has_packages":true,"has_actions":true,"ignore_whitespace_conflicts":false,"allow_merge_commits":true,"allow_rebase":true,"allow_rebase_explicit":true,"allow_squash_merge":true,"allow_fast_forward_only_merge":true,"allow_rebase_update":true,"default_delete_branch_after_merge":false,"default_merge_style":"merge","default_allow_maintainer_edit":false,"avatar_url":"","internal":false,"mirror_interval":"","object_format_name":"sha1","mirror_updated":"0001-01-01T00:00:00Z","repo_transfer":null,"topics":null})";
}

// The parts of a comment delivery that tests vary. The defaults describe a new comment by alice on
// issue 7, so a test names only what matters to it. Designated initialisers must follow the order
// of declaration, so moving a field can break the callers.
struct CommentDelivery {
  // "edited" also makes CommentPayload add a `changes` member; other values change only the action
  // itself.
  std::string action = "created";
  // Number of the issue or pull request. The internal ids are derived from it and differ from it:
  // issue 7 gets id 907.
  int64_t issue = 7;
  // Inserted into the JSON as it stands, so it needs the same escaping as `body_json`.
  std::string title = "Login broken";
  int64_t comment_id = 4242;
  // Writes the comment and is also the delivery's sender; the issue itself always belongs to bob.
  std::string user = "alice";
  std::string body_json = "/claude fix the login page";  // escaped for JSON
  bool on_pull_request = false;
  std::string repo = "ambrel/orvane";
};

// An `issue_comment` payload: on a pull request the issue's
// `pull_request` is set, the pull request itself comes along, and
// `is_pull` is true. Indented by two spaces, as Forgejo writes its
// payloads: the signature covers those bytes.
inline std::string CommentPayload(const CommentDelivery& d) {
  // The API address says "/issues/" for a pull request too; only the page address below changes to
  // "/pulls/".
  const std::string issue_url =
      "https://forgejo.example.com/api/v1/repos/" + d.repo + "/issues/" + std::to_string(d.issue);
  const std::string html = "https://forgejo.example.com/" + d.repo +
                           (d.on_pull_request ? "/pulls/" : "/issues/") + std::to_string(d.issue);
  // Either a whole JSON object or the bare word null, so it is inserted without quotes around it.
  const std::string pull_ref =
      d.on_pull_request
          ? R"({"merged":false,"merged_at":null,"draft":false,"html_url":")" + html + "\"}"
          : "null";
  // The payload grows by fragments that each end in a comma, because another member follows in
  // every case; only the last one closes the object.
  std::string payload =
      R"({"action":")" + d.action + R"(","issue":{"id":)" + std::to_string(900 + d.issue) +
      R"(,"url":")" + issue_url + R"(","html_url":")" + html + R"(","number":)" +
      std::to_string(d.issue) + R"(,"user":)" + ForgejoUser(5, "bob") +
      R"(,"original_author":"","original_author_id":0,"title":")" + d.title +
      R"(","body":"It fails \u003cb\u003eagain\u003c/b\u003e.","ref":"","assets":[],"labels":[],"milestone":null,"assignee":null,"assignees":null,"state":"open","is_locked":false,"comments":2,"created_at":"2025-03-02T09:58:00+01:00","updated_at":"2025-03-02T10:00:00+01:00","closed_at":null,"due_date":null,"pull_request":)" +
      pull_ref + R"(,"repository":{"id":17,"name":"orvane","owner":"ambrel","full_name":")" + d.repo +
      R"("},"pin_order":0},)";
  // The id is 700 plus the number, as in PullRequestPayload, so a comment on pull request 12 and
  // its later closing both speak of id 712.
  if (d.on_pull_request) {
    payload += R"("pull_request":{"id":)" + std::to_string(700 + d.issue) + R"(,"number":)" +
               std::to_string(d.issue) + R"(,"title":")" + d.title +
               R"(","state":"open","merged":false,"html_url":")" + html + R"("},)";
  }
  // Just one of `pull_request_url` and `issue_url` is filled, depending on where the comment
  // stands; the other is an empty string rather than missing.
  payload += R"("comment":{"id":)" + std::to_string(d.comment_id) + R"(,"html_url":")" + html +
             "#issuecomment-" + std::to_string(d.comment_id) + R"(","pull_request_url":")" +
             (d.on_pull_request ? html : "") + R"(","issue_url":")" +
             (d.on_pull_request ? "" : html) + R"(","user":)" + ForgejoUser(3, d.user) +
             R"(,"original_author":"","original_author_id":0,"body":")" + d.body_json +
             R"(","assets":[],"created_at":"2025-03-02T10:00:00+01:00","updated_at":"2025-03-02T10:00:00+01:00"},)";
  // The old text is a command as well, so an edit carries one in both its old and its new wording.
  if (d.action == "edited") payload += R"("changes":{"body":{"from":"/claude old words"}},)";
  payload += R"("repository":)" + ForgejoRepository(d.repo) + R"(,"sender":)" +
             ForgejoUser(3, d.user) + R"(,"is_pull":)" + (d.on_pull_request ? "true" : "false") +
             "}";
  // Indenting comes before signing: callers sign the string returned here, and indenting it
  // afterwards would change the bytes under the signature.
  return util::IndentJson(payload, "  ");
}

// A `pull_request` payload for pull request `number`.
inline std::string PullRequestPayload(const std::string& action, int64_t number, bool merged,
                                      const std::string& repo = "ambrel/orvane") {
  const std::string html = "https://forgejo.example.com/" + repo + "/pulls/" + std::to_string(number);
  // `state` follows the action and `merged` follows the argument, each on its own. A merge is thus
  // "closed" with merged true and a `merged_at` time, while a plain closing has merged false and
  // `merged_at` null.
  return util::IndentJson(R"({"action":")" + action + R"(","number":)" + std::to_string(number) +
         R"(,"pull_request":{"id":)" + std::to_string(700 + number) +
         R"(,"url":")" + html + R"(","number":)" + std::to_string(number) + R"(,"user":)" +
         ForgejoUser(3, "alice") +
         R"(,"title":"Fix the login page","body":"","labels":[],"milestone":null,"assignee":null,"assignees":null,"requested_reviewers":null,"requested_reviewers_teams":null,"state":")" +
         (action == "closed" ? "closed" : "open") +
         R"(","draft":false,"is_locked":false,"comments":1,"review_comments":0,"additions":3,"deletions":1,"changed_files":1,"html_url":")" +
         html + R"(","diff_url":")" + html + R"(.diff","patch_url":")" + html +
         R"(.patch","mergeable":true,"merged":)" + (merged ? "true" : "false") +
         R"(,"merged_at":)" + (merged ? R"("2025-03-02T11:00:00+01:00")" : "null") +
         R"(,"merge_commit_sha":null,"merged_by":null,"allow_maintainer_edit":false,"base":{"label":"main","ref":"main","sha":"a1b2c3","repo_id":17,"repo":null},"head":{"label":"fix-login","ref":"fix-login","sha":"d4e5f6","repo_id":17,"repo":null},"merge_base":"a1b2c3","due_date":null,"created_at":"2025-03-01T10:00:00+01:00","updated_at":"2025-03-02T11:00:00+01:00","closed_at":null,"pin_order":0},"requested_reviewer":null,"repository":)" +
         ForgejoRepository(repo) + R"(,"sender":)" + ForgejoUser(3, "alice") +
         R"(,"commit_id":"","review":null})",
                          "  ");
}

}  // namespace service_test
