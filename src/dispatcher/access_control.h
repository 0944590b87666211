// Who may direct the agents: users named on the command line, and users
// whom Forgejo gives write access to the repository.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dispatcher/records.h"
#include "forgejo/permission_lookup_interface.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace dispatcher {

// Forgejo's answers about a user are trusted for this long.
inline constexpr std::chrono::minutes kPermissionCacheTime{5};

// Forgejo's answer about a user's access, asked only under --allow-writers.
using PermissionLookup = forgejo::PermissionLookup;

struct AccessRules {
  std::vector<std::string> users;  // --allow-user
  bool writers = false;            // --allow-writers
};

// Decides whether an event's user may direct the agents. Safe to call from
// any thread.
class AccessControl {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `lookup` is needed only for `rules.writers`, and must then outlive this.
  AccessControl(std::string repo, AccessRules rules, PermissionLookup* lookup,
                std::chrono::milliseconds cache_time = kPermissionCacheTime,
                Clock clock = std::chrono::steady_clock::now);

  // Whether any rule was given; without one, everybody may.
  bool enabled() const { return !rules_.users.empty() || rules_.writers; }

  // Returns "" when `evt` may direct the agents, else why not. Its
  // repository must be the dispatcher's and its user must pass a rule; may
  // block on one permission lookup per repository and user per cache time.
  std::string Refusal(const wakeupEvent& evt) EXCLUDES(lookup_mu_, cache_mu_);

 private:
  // "" when Forgejo gives `user` write access, else why not.
  std::string WriterRefusal(const std::string& repo, const std::string& user)
      EXCLUDES(lookup_mu_, cache_mu_);

  const std::string repo_;
  const AccessRules rules_;
  PermissionLookup* const lookup_;
  const std::chrono::milliseconds cache_time_;
  const Clock clock_;

  // Held across a lookup, so that a burst of comments from one user waits
  // for the first answer instead of asking again. Taken before cache_mu_.
  util::Mutex lookup_mu_ ACQUIRED_BEFORE(cache_mu_);
  struct Answer {
    std::string permission;
    std::chrono::steady_clock::time_point at;
  };
  util::Mutex cache_mu_;
  std::map<std::pair<std::string, std::string>, Answer> cache_ GUARDED_BY(cache_mu_);
};

}  // namespace dispatcher
