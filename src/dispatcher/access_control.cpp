/*
 * Decides whether an event's user may direct the agents, and words the reason when not. Refusal
 * tries the cheap checks first and turns to WriterRefusal, which may call the lookup, only when
 * the user list did not settle it. Answers are cached by repository and user under cache_mu_,
 * while lookup_mu_ lets one lookup run at a time.
 */
#include "dispatcher/access_control.h"

#include <algorithm>
#include <optional>

#include "util/format.h"

namespace dispatcher {
namespace {

// Users are few; this only stops a stream of made-up names from growing
// the cache without end.
constexpr std::size_t kMaxCachedAnswers = 1000;

// Compares exact strings, so an unfamiliar or differently spelled level is refused.
bool GrantsWrite(const std::string& permission) {
  return permission == "write" || permission == "admin" || permission == "owner";
}

}  // namespace

AccessControl::AccessControl(std::string repo, AccessRules rules, PermissionLookup* lookup,
                             std::chrono::milliseconds cache_time, Clock clock)
    : repo_(std::move(repo)),
      rules_(std::move(rules)),
      lookup_(lookup),
      cache_time_(cache_time),
      clock_(std::move(clock)) {}

std::string AccessControl::Refusal(const wakeupEvent& evt) {
  if (!enabled()) return "";
  if (evt.Repo != repo_) return util::Format("not the dispatcher's repository %q", repo_);
  if (evt.User.empty()) return "no user";
  std::string reasons;
  if (!rules_.users.empty()) {
    if (std::find(rules_.users.begin(), rules_.users.end(), evt.User) != rules_.users.end()) {
      return "";
    }
    // Not final yet: passing either rule is enough, so this reason is returned only if the writers
    // rule is off or refuses too.
    reasons = "not in --allow-user";
  }
  if (rules_.writers) {
    const std::string refusal = WriterRefusal(evt.Repo, evt.User);
    if (refusal.empty()) return "";
    if (!reasons.empty()) reasons += "; ";
    reasons += refusal;
  }
  return reasons;
}

std::string AccessControl::WriterRefusal(const std::string& repo, const std::string& user) {
  const auto key = std::make_pair(repo, user);
  // Takes cache_mu_ only for the map access and releases it on return, so users with a fresh
  // answer never wait for another user's lookup.
  auto cached = [&]() EXCLUDES(cache_mu_) -> std::optional<std::string> {
    util::MutexLock lock(cache_mu_);
    const auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    // An answer exactly cache_time_ old has already expired; with a cache time of zero nothing is
    // reused.
    if (clock_() - it->second.at >= cache_time_) {
      cache_.erase(it);
      return std::nullopt;
    }
    return it->second.permission;
  };

  std::optional<std::string> permission = cached();
  if (!permission) {
    util::MutexLock lookup_lock(lookup_mu_);
    permission = cached();  // another request may have asked meanwhile
    if (!permission) {
      util::Result<std::string> answer = lookup_->Permission(repo, user);
      // A failed lookup is not remembered: the next comment asks again.
      if (!answer.ok()) return "permission lookup failed: " + answer.error().message();
      permission = answer.value();
      util::MutexLock lock(cache_mu_);
      // Expired answers go first. If none has expired, the entry with the smallest key goes, not
      // the oldest one, so the map never exceeds kMaxCachedAnswers.
      if (cache_.size() >= kMaxCachedAnswers) {
        const auto now = clock_();
        std::erase_if(cache_, [&](const auto& entry) { return now - entry.second.at >= cache_time_; });
        if (cache_.size() >= kMaxCachedAnswers) cache_.erase(cache_.begin());
      }
      cache_[key] = Answer{*permission, clock_()};
    }
  }
  // The cache holds the level, not the verdict, so a "read" answer keeps refusing until it
  // expires, even if access is granted meanwhile.
  if (GrantsWrite(*permission)) return "";
  return util::Format("permission %q on the repository is below write", *permission);
}

}  // namespace dispatcher
