/*
 * Decides whether a comment is new or a repeat, in one of two maps: by comment id when the event
 * has one, otherwise by the issue's last comment. Admit prunes, looks up and records under one
 * lock; Forget undoes that record and must be given the same event to find it.
 */
#include "dispatcher/handled_comments.h"

#include <string>

namespace dispatcher {
namespace {

std::string IssueKey(const wakeupEvent& evt) {
  // The length in front marks where the repository name ends: "acme/app" and issue 12 give
  // "8:acme/app#12".
  return std::to_string(evt.Repo.size()) + ":" + evt.Repo + "#" + std::to_string(evt.Issue);
}

std::string IdKey(const wakeupEvent& evt) { return IssueKey(evt) + "/" + std::to_string(evt.CommentID); }

}  // namespace

HandledComments::HandledComments(std::chrono::milliseconds window, std::size_t capacity,
                                 Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

void HandledComments::Prune(TimePoint now) {
  std::erase_if(byIssue_, [&](const auto& entry) { return now - entry.second.at >= window_; });
  std::erase_if(byId_, [&](const auto& entry) { return now - entry.second >= window_; });
  // Stops at one below capacity, which leaves room for the entry Admit may add next.
  while (byId_.size() >= capacity_) {
    auto oldest = byId_.begin();
    for (auto it = byId_.begin(); it != byId_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    byId_.erase(oldest);
  }
  while (byIssue_.size() >= capacity_) {
    auto oldest = byIssue_.begin();
    for (auto it = byIssue_.begin(); it != byIssue_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    byIssue_.erase(oldest);
  }
}

bool HandledComments::Admit(const wakeupEvent& evt) {
  const std::string key = HandledKey(evt);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Prune(now);
  // A repeat leaves the stored time alone, here and below, so repeats never extend the window.
  if (evt.CommentID != 0) return byId_.emplace(IdKey(evt), now).second;
  auto found = byIssue_.find(IssueKey(evt));
  if (found != byIssue_.end() && found->second.key == key) return false;
  byIssue_.insert_or_assign(IssueKey(evt), Last{key, now});
  return true;
}

void HandledComments::Forget(const wakeupEvent& evt) {
  util::MutexLock lock(mu_);
  if (evt.CommentID != 0) {
    byId_.erase(IdKey(evt));
    return;
  }
  auto found = byIssue_.find(IssueKey(evt));
  // If another comment has since become the issue's last, its entry must stay.
  if (found != byIssue_.end() && found->second.key == HandledKey(evt)) byIssue_.erase(found);
}

}  // namespace dispatcher
