// The memory of /claude comments already acted on, so that a repeated
// delivery of one is not acted on twice, while a genuine repeat of an
// earlier command ("fix", "stop", "fix", "stop") is. Per issue it keeps the
// last comment acted on: once a different comment for the issue is acted
// on, the issue's earlier ones are forgotten. An event that carries the
// comment's id is known by that id instead, which never repeats.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "dispatcher/recent_comments.h"
#include "dispatcher/records.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace dispatcher {

// Safe to call from any thread.
class HandledComments {
 public:
  using Clock = RecentTexts::Clock;

  HandledComments(std::chrono::milliseconds window, std::size_t capacity,
                  Clock clock = std::chrono::steady_clock::now);

  // Records `evt` as acted on unless it is a repeat of what was; returns
  // whether it was recorded. Atomic: of two callers with one comment, only
  // one gets true.
  bool Admit(const wakeupEvent& evt) EXCLUDES(mu_);
  // Forgets `evt` again: it was not acted on after all, so a redelivery
  // must be.
  void Forget(const wakeupEvent& evt) EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Last {
    std::string key;
    TimePoint at;
  };
  void Prune(TimePoint now) REQUIRES(mu_);

  const std::chrono::milliseconds window_;
  const std::size_t capacity_;
  const Clock clock_;

  util::Mutex mu_;
  std::map<std::string, Last> byIssue_ GUARDED_BY(mu_);  // repo and issue -> last acted on
  std::map<std::string, TimePoint> byId_ GUARDED_BY(mu_);  // comment ids acted on
};

}  // namespace dispatcher
