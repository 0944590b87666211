/*
 * Fetches one issue or pull request and reduces the JSON reply to its title, state and two pull
 * request flags. The repository name is checked before it enters the path, and only a 200 reply is
 * decoded. The two ReadJson overloads work as a pair: the issue's reader passes the nested member
 * to the pull request's reader.
 */
#include "forgejo/issue_state.h"

#include "forgejo/repo_name.h"
#include "util/json_read.h"

namespace forgejo {
namespace {

// The "pull_request" member: null on an issue.
struct pullRequestPart {
  // Kept apart from Merged, since an unmerged pull request and a plain issue both have Merged
  // false.
  bool present = false;
  bool Merged = false;
};

struct issueJson {
  std::string Title;
  std::string State;
  pullRequestPart PullRequest;
};

util::Error ReadJson(const util::JsonValue& json, pullRequestPart& part) {
  // Returning before present is set is what makes a null member read as a plain issue, not as an
  // error.
  if (json.is_null()) return util::Error();
  part.present = true;
  return util::JsonObjectReader(json).Field("merged", part.Merged).Read();
}

util::Error ReadJson(const util::JsonValue& json, issueJson& issue) {
  return util::JsonObjectReader(json)
      .Field("title", issue.Title)
      .Field("state", issue.State)
      .Field("pull_request", issue.PullRequest)
      .Read();
}

}  // namespace

util::Result<issueState> FetchIssueState(const APIAccess& api, const std::string& repo,
                                         int64_t number) {
  if (util::Error invalid = CheckRepoName(repo)) return invalid;
  util::Result<net::HttpResponse> reply =
      GetAPI(api, "repos/" + repo + "/issues/" + std::to_string(number));
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  if (response.status != 200) return StatusError(response);
  issueJson issue;
  if (util::Error failed = util::DecodeJson(response.body, issue)) {
    return util::Wrap("issue " + std::to_string(number), failed);
  }
  // A reply can decode and still lack a state; failing here keeps callers from taking an empty
  // state for an answer.
  if (issue.State.empty()) {
    return util::Error("issue " + std::to_string(number) + ": Forgejo sent no state");
  }
  return issueState{.Title = issue.Title,
                    .State = issue.State,
                    .Pull = issue.PullRequest.present,
                    .Merged = issue.PullRequest.Merged};
}

}  // namespace forgejo
