#include "dispatcher/recent_comments.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace dispatcher {
namespace {

// Two unrelated 64-bit hashes side by side. A collision could only make the
// dispatcher skip a comment, never act on one it should not.
uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A second hash of another construction (multiply-xorshift steps with a
// final avalanche), fixed here rather than left to the library, since
// saved digests must mean the same to the next process.
uint64_t MixHash(std::string_view text) {
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ text.size();
  for (const char c : text) {
    hash = (hash ^ static_cast<uint8_t>(c)) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  }
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  return hash;
}

// Length-prefixed fields, so that no two different tuples join to one key.
void AppendField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

}  // namespace

RecentTexts::RecentTexts(std::chrono::milliseconds window, std::size_t capacity, Clock clock,
                         WallClock wall_clock)
    : window_(window),
      capacity_(capacity),
      clock_(std::move(clock)),
      wall_clock_(std::move(wall_clock)) {}

RecentTexts::Digest RecentTexts::DigestOf(std::string_view text) {
  return {Fnv1a(text), MixHash(text)};
}

void RecentTexts::Prune(TimePoint now, std::size_t room) {
  while (!order_.empty() &&
         (now - order_.front().added >= window_ || order_.size() + room > capacity_)) {
    const Entry oldest = order_.front();
    order_.pop_front();
    // A renewed text has a later entry further on; only its last one counts.
    const auto it = added_.find(oldest.digest);
    if (it != added_.end() && it->second == oldest.serial) added_.erase(it);
  }
}

void RecentTexts::Insert(const Digest& digest, TimePoint now,
                         std::chrono::system_clock::time_point wall) {
  Prune(now, 1);
  const uint64_t serial = next_serial_++;
  order_.push_back({digest, now, wall, serial});
  added_[digest] = serial;
}

bool RecentTexts::AddIfNew(std::string_view text) {
  const Digest digest = DigestOf(text);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Prune(now, 0);
  if (added_.contains(digest)) return false;
  Insert(digest, now, wall_clock_());
  return true;
}

void RecentTexts::Add(std::string_view text) {
  const Digest digest = DigestOf(text);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Insert(digest, now, wall_clock_());
}

bool RecentTexts::Contains(std::string_view text) {
  const Digest digest = DigestOf(text);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Prune(now, 0);
  return added_.contains(digest);
}

std::size_t RecentTexts::size() {
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Prune(now, 0);
  return added_.size();
}

std::vector<savedText> RecentTexts::Saved() {
  const TimePoint steady_now = clock_();
  util::MutexLock lock(mu_);
  Prune(steady_now, 0);
  std::vector<savedText> saved;
  saved.reserve(added_.size());
  for (const Entry& entry : order_) {
    // A renewed text is saved once, at its latest time.
    const auto latest = added_.find(entry.digest);
    if (latest == added_.end() || latest->second != entry.serial) continue;
    const int64_t since_epoch =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(entry.wall).time_since_epoch().count();
    int64_t seconds = since_epoch / 1'000'000'000;
    int64_t nanos = since_epoch % 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --seconds;
    }
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(entry.digest.a),
                  static_cast<unsigned long long>(entry.digest.b));
    saved.push_back({.Digest = hex,
                     .At = {.unix_seconds = seconds, .nanos = static_cast<int32_t>(nanos)}});
  }
  return saved;
}

void RecentTexts::Restore(const std::vector<savedText>& saved) {
  const std::chrono::system_clock::time_point now = wall_clock_();
  const auto parse = [](std::string_view hex, uint64_t& out) {
    out = 0;
    for (const char c : hex) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0) return false;
      out = out << 4 | static_cast<uint64_t>(digit);
    }
    return true;
  };
  const TimePoint steady_now = clock_();
  const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now)
                          .time_since_epoch()
                          .count();
  struct Restored {
    TimePoint added;
    std::chrono::system_clock::time_point wall;
    Digest digest;
  };
  std::vector<Restored> restored;
  for (const savedText& text : saved) {
    Digest digest;
    if (text.Digest.size() != 32 || !parse(std::string_view(text.Digest).substr(0, 16), digest.a) ||
        !parse(std::string_view(text.Digest).substr(16), digest.b)) {
      continue;
    }
    // Old times are out of the window; a time ahead of the clock (the
    // clock was set back) counts as now. Either way the arithmetic below
    // stays well inside 64 bits.
    const int64_t seconds_ago = now_ns / 1'000'000'000 - text.At.unix_seconds;
    if (seconds_ago > std::chrono::duration_cast<std::chrono::seconds>(window_).count() + 1) continue;
    std::chrono::nanoseconds age{0};
    std::chrono::system_clock::time_point wall = now;
    if (seconds_ago >= 0) {
      age = std::max(std::chrono::nanoseconds{0},
                     std::chrono::seconds(seconds_ago) +
                         std::chrono::nanoseconds(now_ns % 1'000'000'000 - text.At.nanos));
      // Written back as it was read.
      wall = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(text.At.unix_seconds) + std::chrono::nanoseconds(text.At.nanos)));
    }
    if (age >= window_) continue;
    restored.push_back({steady_now - age, wall, digest});
  }

  util::MutexLock lock(mu_);
  // Rebuilt in order of age, so that the oldest entry stays at the front
  // where Prune looks.
  for (const Entry& entry : order_) {
    const auto latest = added_.find(entry.digest);
    if (latest != added_.end() && latest->second == entry.serial) {
      restored.push_back({entry.added, entry.wall, entry.digest});
    }
  }
  std::stable_sort(restored.begin(), restored.end(),
                   [](const Restored& x, const Restored& y) { return x.added < y.added; });
  order_.clear();
  added_.clear();
  for (const Restored& entry : restored) {
    if (added_.contains(entry.digest)) {
      // Seen twice: the later time counts.
      added_.erase(entry.digest);
      std::erase_if(order_, [&](const Entry& held) { return held.digest == entry.digest; });
    }
    Insert(entry.digest, entry.added, entry.wall);
  }
  Prune(steady_now, 0);
}

std::string HandledKey(const wakeupEvent& evt) {
  std::string key;
  AppendField(key, evt.Repo);
  AppendField(key, std::to_string(evt.Issue));
  AppendField(key, evt.User);
  AppendField(key, evt.Comment);
  return key;
}

std::string TextDigest(std::string_view text) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(Fnv1a(text)),
                static_cast<unsigned long long>(MixHash(text)));
  return hex;
}

std::string PostedKey(std::string_view repo, int64_t issue, std::string_view body) {
  std::string key;
  AppendField(key, repo);
  AppendField(key, std::to_string(issue));
  AppendField(key, body);
  return key;
}

}  // namespace dispatcher
