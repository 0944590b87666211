#include "dispatcher/catch_up.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "dispatcher/claude_command.h"
#include "forgejo/issue_comments.h"
#include "forgejo/issue_state.h"
#include "forgejo/repo_name.h"

namespace dispatcher {

// A listed comment that a pass handles or passes over.
struct CatchUp::Found {
  wakeupEvent evt{};
  listedComment listed{};
  // A /claude command on an issue, not the dispatcher's own: acted on
  // unless the relay delivered it or a pass saw it before.
  bool command = false;
};

CatchUp::CatchUp(CatchUpOptions options, Dispatcher& dispatcher, CatchUpRecord& record,
                 forgejo::APIAccess api, util::Logger& logger)
    : options_(std::move(options)),
      dispatcher_(dispatcher),
      record_(record),
      api_(std::move(api)),
      logger_(logger) {}

void CatchUp::Pass() {
  const util::Timestamp from = record_.ReadFrom();
  const int64_t budget = std::max<int64_t>(options_.maxPerPass, 1);
  std::vector<Found> found;
  int64_t fresh = 0;
  bool more = false;  // stopped at the budget: the rest waits
  int64_t read = 0;
  const util::Result<forgejo::commentListing> listed = forgejo::ListIssueComments(
      api_, options_.repo, from, [&](const forgejo::issueComment& comment) {
        ++read;
        // Listed because it was edited since: created before the window,
        // so either passed over before or older than the first start.
        if (comment.Created.unix_seconds < from.unix_seconds) return true;
        Found item{.evt = {.Event = "issue_comment",
                           .Repo = options_.repo,
                           .Issue = comment.Issue,
                           .User = comment.User,
                           .Comment = comment.Body,
                           .CommentID = comment.ID}};
        item.command = comment.Issue > 0 && parseClaudeCommand(comment.Body).found &&
                       !dispatcher_.isOwnComment(item.evt);
        // Only a command can be among the deliveries, which are known by
        // their key; other comments are known by their id alone.
        item.listed = {.ID = comment.ID,
                       .Created = comment.Created,
                       .Key = item.command ? CommentKey(item.evt) : std::string()};
        if (item.command && record_.Peek(item.listed) == CatchUpRecord::Listed::kNew) {
          if (fresh == budget) {
            more = true;
            return false;
          }
          ++fresh;
        }
        found.push_back(std::move(item));
        return true;
      });
  dispatcher_.metrics().CountForgejoCall(ForgejoCall::kComments, listed.ok());
  if (!listed.ok()) {
    logf("dispatcher: catch-up: reading comments since %s failed: %v (trying again next pass)",
         util::FormatRFC3339(from), listed.error().message());
    return;
  }
  more = more || !listed.value().complete;  // or the page bound was reached

  const int64_t closed = StopClosedPullRequests();

  int64_t recovered = 0;
  int64_t acted = 0;
  bool changed = closed > 0;
  util::Timestamp newest{};
  std::map<int64_t, std::string> titles;
  for (Found& item : found) {
    if (newest.IsZero() || newest.unix_seconds < item.listed.Created.unix_seconds) {
      newest = item.listed.Created;
    }
    // Claimed only now, just before acting, so that a delivery arriving
    // meanwhile is met here or meets this claim, never both acting.
    const CatchUpRecord::Listed claimed = record_.Claim(item.listed, item.command);
    changed = changed || claimed != CatchUpRecord::Listed::kSeen;
    if (claimed != CatchUpRecord::Listed::kNew || !item.command) continue;
    ++recovered;
    dispatcher_.metrics().CountCatchUpRecovered();
    logf("dispatcher: catch-up: comment id=%d issue=%d user=%s (not delivered by the relay)",
         item.evt.CommentID, item.evt.Issue, item.evt.User);
    auto title = titles.find(item.evt.Issue);
    if (title == titles.end()) title = titles.emplace(item.evt.Issue, TitleOf(item.evt.Issue)).first;
    item.evt.Title = title->second;
    if (dispatcher_.handleRecoveredComment(item.evt)) {
      ++acted;
    } else {
      record_.Passed(item.evt.CommentID);
    }
  }
  // A pass that found nothing new writes nothing.
  if (record_.Advance(newest) || changed) dispatcher_.save();
  if (recovered > 0 || closed > 0 || more) {
    logf("dispatcher: catch-up: pass read %d comments since %s: %d recovered, %d acted on, %d "
         "closed pull requests%s",
         read, util::FormatRFC3339(from), recovered, acted, closed,
         more ? "; more wait for the next pass" : "");
  }
}

std::string CatchUp::TitleOf(int64_t issue) {
  // The dispatch message carries the title as a relay event does; without
  // an answer the request still goes out, untitled.
  util::Result<forgejo::issueState> state = forgejo::FetchIssueState(api_, options_.repo, issue);
  dispatcher_.metrics().CountForgejoCall(ForgejoCall::kIssue, state.ok());
  return state.ok() ? state.value().Title : std::string();
}

int64_t CatchUp::StopClosedPullRequests() {
  int64_t closed = 0;
  int64_t unknown = 0;
  std::string failure;
  for (const slotState& slot : dispatcher_.SnapshotSlots()) {
    if (slot.Status != kStatusBusy || slot.AssignedIssue <= 0 ||
        !forgejo::ValidRepoName(slot.AssignedRepo)) {
      continue;
    }
    util::Result<forgejo::issueState> state =
        forgejo::FetchIssueState(api_, slot.AssignedRepo, slot.AssignedIssue);
    dispatcher_.metrics().CountForgejoCall(ForgejoCall::kIssue, state.ok());
    if (!state.ok()) {
      if (unknown++ == 0) {
        failure = util::Format("issue=%d repo=%s: %v", slot.AssignedIssue, slot.AssignedRepo,
                               state.error().message());
      }
      continue;
    }
    // A closed issue is left to its agent; only a pull request that is
    // closed or merged takes the work away, as its closing event does.
    if (!state.value().Pull || state.value().State != "closed") continue;
    ++closed;
    dispatcher_.handlePullRequestClosed({.Event = "pull_request_closed",
                                         .Repo = slot.AssignedRepo,
                                         .Issue = slot.AssignedIssue,
                                         .Status = state.value().Merged ? "merged" : "closed"});
  }
  if (unknown > 0) {
    logf("dispatcher: catch-up: could not read the state of %d busy slots' issues (%s; trying "
         "again next pass)",
         unknown, failure);
  }
  return closed;
}

void CatchUp::Run(std::stop_token stop) {
  if (record_.Begin(util::Timestamp::Now())) dispatcher_.save();
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    Pass();
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, options_.interval, [] { return false; });
  }
}

}  // namespace dispatcher
