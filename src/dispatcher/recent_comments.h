// Short memories of comments: the /claude comments already handled, so a
// repeated delivery is not acted on twice, and the comments the dispatcher
// posted itself, so that it never obeys its own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatcher/records.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/timestamp.h"

namespace dispatcher {

// How long a handled comment counts as seen, and how long a posted one is
// recognised when it comes back.
inline constexpr std::chrono::minutes kDuplicateWindow{5};
inline constexpr std::chrono::hours kOwnCommentWindow{1};
// Each memory keeps at most this many entries, oldest dropped first.
inline constexpr std::size_t kRecentCommentsCapacity = 1000;

// One remembered text as the state file keeps it: its digest in hex and
// when it was added by the wall clock, so that time spent stopped counts
// against its window.
struct savedText {
  std::string Digest{};
  util::Timestamp At{};
  bool operator==(const savedText&) const = default;
};

// A set of texts that forgets each one `window` after it was added, and
// the oldest ones early when it holds `capacity`. Texts are kept as 128-bit
// digests, so an entry costs the same whatever the comment's length; the
// digest is a fixed function of the text, so a saved one means the same to
// the next process. Safe to call from any thread.
class RecentTexts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The wall clock, for the times saved with each text.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  RecentTexts(std::chrono::milliseconds window, std::size_t capacity,
              Clock clock = std::chrono::steady_clock::now,
              WallClock wall_clock = std::chrono::system_clock::now);

  // Adds `text` unless it is already held; returns whether it was added.
  // Atomic, so of two callers with the same text only one gets true.
  bool AddIfNew(std::string_view text) EXCLUDES(mu_);
  // Adds `text`, or renews it when it is already held.
  void Add(std::string_view text) EXCLUDES(mu_);
  bool Contains(std::string_view text) EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);

  // The texts held now, oldest first, each with the wall-clock time it was
  // added.
  std::vector<savedText> Saved() EXCLUDES(mu_);
  // Takes saved texts back, each for what is left of its window by the
  // wall clock; entries whose window has passed or whose digest does not
  // read are skipped.
  void Restore(const std::vector<savedText>& saved) EXCLUDES(mu_);

 private:
  struct Digest {
    uint64_t a = 0;
    uint64_t b = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const { return d.a ^ (d.b * 0x9e3779b97f4a7c15ULL); }
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  static Digest DigestOf(std::string_view text);
  // Drops what has expired, then the oldest while full.
  void Prune(TimePoint now, std::size_t room) REQUIRES(mu_);
  void Insert(const Digest& digest, TimePoint now, std::chrono::system_clock::time_point wall)
      REQUIRES(mu_);

  const std::chrono::milliseconds window_;
  const std::size_t capacity_;
  const Clock clock_;
  const WallClock wall_clock_;

  util::Mutex mu_;
  struct Entry {
    Digest digest;
    TimePoint added;
    // The wall-clock time of the adding, as saved; kept rather than worked
    // out from `added`, so that saving twice writes the same.
    std::chrono::system_clock::time_point wall;
    uint64_t serial;  // tells a renewed text's entries apart
  };
  std::deque<Entry> order_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<Digest, uint64_t, DigestHash> added_ GUARDED_BY(mu_);  // latest serial
  uint64_t next_serial_ GUARDED_BY(mu_) = 0;
};

// The key of a comment event in the memory of handled ones: repository,
// issue, user and text.
std::string HandledKey(const wakeupEvent& evt);
// The key of a posted comment: repository, issue and text.
std::string PostedKey(std::string_view repo, int64_t issue, std::string_view body);
// The digest RecentTexts keeps of `text`, as the 32 hex digits it saves.
std::string TextDigest(std::string_view text);

}  // namespace dispatcher
