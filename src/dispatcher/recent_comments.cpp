#include "dispatcher/recent_comments.h"

#include <string>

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

// Length-prefixed fields, so that no two different tuples join to one key.
void AppendField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

}  // namespace

RecentTexts::RecentTexts(std::chrono::milliseconds window, std::size_t capacity, Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

RecentTexts::Digest RecentTexts::DigestOf(std::string_view text) {
  return {Fnv1a(text), static_cast<uint64_t>(std::hash<std::string_view>()(text))};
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

void RecentTexts::Insert(const Digest& digest, TimePoint now) {
  Prune(now, 1);
  const uint64_t serial = next_serial_++;
  order_.push_back({digest, now, serial});
  added_[digest] = serial;
}

bool RecentTexts::AddIfNew(std::string_view text) {
  const Digest digest = DigestOf(text);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Prune(now, 0);
  if (added_.contains(digest)) return false;
  Insert(digest, now);
  return true;
}

void RecentTexts::Add(std::string_view text) {
  const Digest digest = DigestOf(text);
  const TimePoint now = clock_();
  util::MutexLock lock(mu_);
  Insert(digest, now);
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

std::string HandledKey(const wakeupEvent& evt) {
  std::string key;
  AppendField(key, evt.Repo);
  AppendField(key, std::to_string(evt.Issue));
  AppendField(key, evt.User);
  AppendField(key, evt.Comment);
  return key;
}

std::string PostedKey(std::string_view repo, int64_t issue, std::string_view body) {
  std::string key;
  AppendField(key, repo);
  AppendField(key, std::to_string(issue));
  AppendField(key, body);
  return key;
}

}  // namespace dispatcher
