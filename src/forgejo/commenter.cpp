/*
 * Posts one issue comment per call: it checks the repository name, builds and parses the URL,
 * sends the JSON body and turns the reply into an error or success. Nothing is retried here, so a
 * failure goes straight to the caller.
 */
#include "forgejo/commenter.h"

#include "forgejo/repo_name.h"
#include "net/url.h"
#include "util/control_escape.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace forgejo {

HTTPCommenter::HTTPCommenter(std::string base_url, std::string token,
                             std::unique_ptr<net::HttpClient> client)
    : BaseURL(std::move(base_url)), Token(std::move(token)), Client(std::move(client)) {}

util::Error HTTPCommenter::PostComment(const std::string& repo, int64_t issue,
                                       const std::string& body) {
  // Checked here too, since queued requests come back from the state file.
  if (util::Error invalid = CheckRepoName(repo)) return invalid;
  // The repository goes into the path unescaped, which is why its name must be checked first.
  const std::string url =
      BaseURL + "/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments";
  if (util::Result<net::ParsedUrl> parsed = net::ParseUrl(url); !parsed.ok()) return parsed.error();
  util::Result<net::HttpResponse> reply = Client->Do({
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}},
      .body = util::JsonObjectWriter().String("body", body).Finish(),
  });
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  // Redirects count as failures here: 201 succeeds, while 302 gives an error quoting the body.
  if (response.status < 300) return util::Error();
  return util::Error("Forgejo returned HTTP " + std::to_string(response.status) + ": " +
                     util::CapQuotedBody(util::TrimSpace(response.body)));
}

}  // namespace forgejo
