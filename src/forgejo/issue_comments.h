// The comments of a repository's issues and pull requests, as Forgejo lists
// them: filtered on their update time, ordered by creation time and id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "forgejo/api_get.h"
#include "util/error.h"
#include "util/timestamp.h"

namespace forgejo {

// One listed comment. Forgejo gives no issue number: it is the number at
// the end of the comment's issue_url, or of its pull_request_url on a pull
// request.
struct issueComment {
  int64_t ID = 0;
  int64_t Issue = 0;  // 0 when neither URL ends in one
  std::string User{};  // the author's login
  std::string Body{};
  util::Timestamp Created{};
  util::Timestamp Updated{};
};

// Comments asked for per page. A server whose [api] MAX_RESPONSE_ITEMS is
// lower sends fewer, so a short page does not mean the last one.
inline constexpr int kCommentsPerPage = 50;
// No listing reads more pages than this; the rest waits for the next one.
inline constexpr int kMaxCommentPages = 1000;

struct commentListing {
  int pages = 0;  // pages read
  // Every comment since `since` was handed over: the end was reached, not
  // the page bound or a stop asked for by the caller.
  bool complete = false;
};

// GETs repos/REPO/issues/comments?since=SINCE&limit=50&page=N for N = 1, 2,
// ... (SINCE in UTC at whole seconds; Forgejo compares it with each
// comment's update time) and hands each comment to `each`, in the server's
// order, until `each` returns false. Stops after the page that brings the
// count to the X-Total-Count header, at an empty page, or after
// kMaxCommentPages. Fails on a transport failure, on any status but 200
// ("Forgejo returned HTTP <status>: <body>"; a 403 also names the access
// the token lacks) and on a page that is not a list of comments ("page N:
// <reason>"); what was handed over before stays handed over.
util::Result<commentListing> ListIssueComments(const APIAccess& api, const std::string& repo,
                                               const util::Timestamp& since,
                                               const std::function<bool(const issueComment&)>& each);

// The number after the last "/" of an issue's or pull request's URL; 0 when
// the URL does not end in a positive number.
int64_t IssueNumberFromURL(std::string_view url);

}  // namespace forgejo
