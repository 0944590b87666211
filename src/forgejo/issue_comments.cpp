/*
 * Walks the comment listing page by page and hands each comment to a callback as it is read, so no
 * more than one page is held at a time. Each page is fetched through GetAPI, decoded by
 * ReadCommentPage and turned into issueComment records, with the issue number taken from a URL.
 * The loop keeps two counts: pages read, which bounds the walk, and comments received, which is
 * compared with the server's total.
 */
#include "forgejo/issue_comments.h"

#include <vector>

#include "forgejo/comment_page.h"
#include "forgejo/url.h"
#include "util/go_strconv.h"

namespace forgejo {
namespace {

// "2026-12-16T14:02:11Z": whole seconds in UTC, which every version reads.
std::string SinceValue(const util::Timestamp& since) {
  return util::FormatRFC3339({.unix_seconds = since.unix_seconds});
}

}  // namespace

int64_t IssueNumberFromURL(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view digits = url.substr(slash + 1);
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop needs no overflow
  // check. For a URL ending in "/42", number goes 0, 4, 42; one ending in "/42#x" gives 0.
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

util::Result<commentListing> ListIssueComments(
    const APIAccess& api, const std::string& repo, const util::Timestamp& since,
    const std::function<bool(const issueComment&)>& each) {
  const std::string base = "repos/" + repo + "/issues/comments?since=" +
                           QueryEscape(SinceValue(since)) +
                           "&limit=" + std::to_string(kCommentsPerPage) + "&page=";
  commentListing listing;
  int64_t received = 0;
  while (listing.pages < kMaxCommentPages) {
    const int page = listing.pages + 1;
    util::Result<net::HttpResponse> reply = GetAPI(api, base + std::to_string(page));
    if (!reply.ok()) return reply.error();
    const net::HttpResponse& response = reply.value();
    if (response.status != 200) {
      util::Error failed = StatusError(response);
      if (response.status == 403) {
        return util::Error(failed.message() + " (the token needs read access to the issues of " +
                           repo + ")");
      }
      return failed;
    }
    util::Result<std::vector<commentMembers>> read = ReadCommentPage(response.body);
    if (!read.ok()) return util::Wrap("page " + std::to_string(page), read.error());
    std::vector<commentMembers>& comments = read.value();
    // Set before the empty check, so an empty last page counts as read too.
    listing.pages = page;
    if (comments.empty()) {
      listing.complete = true;
      break;
    }
    for (commentMembers& json : comments) {
      const std::string& url = json.PullRequestURL.empty() ? json.IssueURL : json.PullRequestURL;
      const issueComment comment{
          .ID = json.ID,
          .Issue = IssueNumberFromURL(url),
          .User = std::move(json.Login),
          .Body = std::move(json.Body),
          .Created = json.Created,
          .Updated = json.Updated,
      };
      // Leaves complete false, even when the refused comment was the last one.
      if (!each(comment)) return listing;
    }
    received += static_cast<int64_t>(comments.size());
    // The header saves asking for the empty page after the last; without
    // it that page ends the listing.
    const util::Result<int64_t> total = util::ParseInt(response.Header("X-Total-Count"), 10);
    // With a total of 120 and pages of 50, 50 and 20, received reaches 120 on page 3 and no fourth
    // request is made.
    if (total.ok() && received >= total.value()) {
      listing.complete = true;
      break;
    }
  }
  return listing;
}

}  // namespace forgejo
