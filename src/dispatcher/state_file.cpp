#include "dispatcher/state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event_json.h"
#include "dispatcher/request_bounds.h"
#include "util/own_file.h"
#include "util/json_writer.h"
#include "util/system_error.h"

namespace dispatcher {
namespace {

// A state file is a few kilobytes; no more than this is ever read, unless
// the configured slots could make a save larger (see load). It is above
// anything a save writes: the queue's worst-case text is capped
// (request_bounds.h), the own comments are a thousand digests, and the rest
// is names and brackets.
constexpr std::size_t kMaxStateFileBytes = std::size_t{64} << 20;
// One saved own comment: {"digest": 32 hex digits, "at": a time} indented.
constexpr std::size_t kOwnCommentTextBytes = 128;
constexpr std::size_t kFrameTextBytes = 4096;
constexpr std::size_t kUnslottedTextBytes = kMaxQueuedTextBytes +
                                            kRecentCommentsCapacity * kOwnCommentTextBytes +
                                            kCatchUpTextBytes + kFrameTextBytes;
static_assert(kUnslottedTextBytes < kMaxStateFileBytes,
              "a full queue must make a state file that the next start reads");

// What one slot's entry can take at most: its name and its repository
// (from an event, so within kMaxEventBytes) each escaped six bytes a byte,
// plus its members' names, number and time; and the request it works on,
// an event and an intent escaped the same way, with its lease.
std::size_t slotTextBytes(const SlotConfig& slot) {
  return 6 * (slot.Name.size() + kMaxEventBytes) + 256 +
         6 * (kMaxEventBytes + kMaxIntentBytes) + kEntryFrameBytes + 128;
}

std::string encodePersistedSlot(const persistedSlot& slot) {
  util::JsonObjectWriter out;
  writeSlotStatus(out, slot);
  if (!slot.Work.Evt.Repo.empty()) out.Raw("work", encodeQueuedWork(slot.Work));
  if (!slot.SeenAt.IsZero()) out.String("last_seen", util::FormatRFC3339(slot.SeenAt));
  if (slot.Warned) out.Bool("warned", true);
  return out.Finish();
}

std::string encodeSavedText(const savedText& text) {
  return util::JsonObjectWriter()
      .String("digest", text.Digest)
      .String("at", util::FormatRFC3339(text.At))
      .Finish();
}

// "20250504T101112Z": the time now in UTC, safe in a file name.
std::string CompactUTCNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

persistedSlot persistSlot(const slotRecord& slot, bool lease) {
  persistedSlot saved{
      .Status = slot.Status,
      .AssignedIssue = slot.AssignedIssue,
      .AssignedRepo = slot.AssignedRepo,
      .AssignedAt = slot.AssignedAt,
  };
  if (lease && slot.Status == kStatusBusy) {
    saved.Work = slot.Work;
    saved.SeenAt = slot.SeenAt;
    saved.Warned = slot.Warned;
  }
  return saved;
}

void writeSlotStatus(util::JsonObjectWriter& out, const persistedSlot& slot) {
  out.String("status", slot.Status);
  // A free slot has issue 0 and an empty repository, so both members are left out; the reader then
  // keeps the defaults of persistedSlot.
  if (slot.AssignedIssue != 0) out.Int("assigned_issue", slot.AssignedIssue);
  if (!slot.AssignedRepo.empty()) out.String("assigned_repo", slot.AssignedRepo);
  out.String("assigned_at", util::FormatRFC3339(slot.AssignedAt));
}

// A JSON array of `items`, each written by `encode`.
template <typename Item, typename Encode>
std::string encodeList(const std::vector<Item>& items, Encode encode) {
  std::string list = "[";
  for (const Item& item : items) {
    if (list.size() > 1) list += ',';
    list += encode(item);
  }
  return list + ']';
}

std::string encodeWorkList(const std::vector<queuedWork>& works) {
  return encodeList(works, encodeQueuedWork);
}

std::string encodeState(const dispatcherState& state) {
  util::JsonObjectWriter slots;
  for (const auto& [name, slot] : state.Slots) slots.Raw(name, encodePersistedSlot(slot));
  const std::string queue = state.Queue.empty() ? "null" : encodeWorkList(state.Queue);
  util::JsonObjectWriter out;
  out.Raw("slots", slots.Finish()).Raw("queue", queue);
  util::JsonObjectWriter follow_ups;
  bool any_follow_ups = false;
  for (const auto& [name, works] : state.FollowUps) {
    if (works.empty()) continue;
    follow_ups.Raw(name, encodeWorkList(works));
    any_follow_ups = true;
  }
  if (any_follow_ups) out.Raw("follow_ups", follow_ups.Finish());
  if (!state.OwnComments.empty()) out.Raw("own_comments", encodeList(state.OwnComments, encodeSavedText));
  if (!state.CatchUp.Watermark.IsZero()) out.Raw("catch_up", encodeCatchUpState(state.CatchUp));
  return util::IndentJson(out.Finish(), "  ");
}

util::Error ReadJson(const util::JsonValue& json, persistedSlot& slot) {
  return util::JsonObjectReader(json)
      .Field("status", slot.Status)
      .Field("assigned_issue", slot.AssignedIssue)
      .Field("assigned_repo", slot.AssignedRepo)
      .Field("assigned_at", slot.AssignedAt)
      .Field("work", slot.Work)
      .Field("last_seen", slot.SeenAt)
      .Field("warned", slot.Warned)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, savedText& text) {
  return util::JsonObjectReader(json).Field("digest", text.Digest).Field("at", text.At).Read();
}

util::Error ReadJson(const util::JsonValue& json, dispatcherState& state) {
  return util::JsonObjectReader(json)
      .Field("slots", state.Slots)
      .Field("queue", state.Queue)
      .Field("own_comments", state.OwnComments)
      .Field("follow_ups", state.FollowUps)
      .Field("catch_up", state.CatchUp)
      .Read();
}

util::Result<dispatcherState> decodeState(std::string_view text) {
  dispatcherState state;
  if (util::Error failed = util::DecodeJson(text, state)) return failed;
  return state;
}

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  util::MutexLock saving(save_mu_);
  dispatcherState snapshot;
  {
    util::MutexLock lock(mu_);
    for (std::size_t i = 0; i < configs_.size(); ++i) {
      snapshot.Slots[configs_[i].Name] = persistSlot(ledger_.record(i), leases_.enabled());
      if (!ledger_.followUps(i).empty()) snapshot.FollowUps[configs_[i].Name] = ledger_.followUpCopy(i);
    }
    // An entry out with a drain is still owed to its issue until a slot
    // has it; it goes back to its place if the slot fails.
    snapshot.Queue = ledger_.owedQueue();
  }
  snapshot.OwnComments = posted_.Saved();
  if (catchUp_ != nullptr) snapshot.CatchUp = catchUp_->Saved();
  // Encoding cannot fail: every string is written, invalid UTF-8 included.
  const std::string text = encodeState(snapshot);
  if (util::Error failed = util::ReplaceFile(stateFile_, text)) {
    const bool renaming = failed.message().starts_with("rename ");
    logf(renaming ? "dispatcher: save: rename failed: %v" : "dispatcher: save: write failed: %v",
         failed.message());
  }
}

util::Error Dispatcher::load() {
  if (stateFile_.empty()) return util::Error();
  int errnum = 0;
  // Never below what this configuration's saves can write.
  std::size_t largest_save = kUnslottedTextBytes;
  for (const SlotConfig& slot : configs_) largest_save += slotTextBytes(slot);
  const std::size_t cap = std::max(kMaxStateFileBytes, largest_save);
  util::Result<std::string> text = util::ReadOwnFile(stateFile_, cap, &errnum);
  if (!text.ok()) {
    // A file planted by someone else could never be replaced by our saves,
    // so every later request would be lost at the next restart.
    if (errnum == 0) {
      return util::Error("state file " + text.error().message() +
                         " (choose another path with --state-file)");
    }
    if (errnum != ENOENT) logf("dispatcher: load: read failed: %v", text.error().message());
    return util::Error();
  }
  util::Result<dispatcherState> state = decodeState(text.value());
  if (!state.ok()) {
    logf("dispatcher: load: unmarshal failed: %v", state.error().message());
    // Kept for a look, out of the way of the next save, which would
    // overwrite it with an empty state.
    std::string aside = stateFile_ + ".corrupt-" + CompactUTCNow();
    // Never over an earlier one of the same second.
    for (int n = 1; access(aside.c_str(), F_OK) == 0 && n < 100; ++n) {
      aside = stateFile_ + ".corrupt-" + CompactUTCNow() + "-" + std::to_string(n);
    }
    if (std::rename(stateFile_.c_str(), aside.c_str()) == 0) {
      logf("dispatcher: load: moved unreadable state file %s aside to %s", stateFile_, aside);
    } else {
      logf("dispatcher: load: could not move unreadable state file %s aside to %s: %v", stateFile_,
           aside, util::ErrnoText(errno));
    }
    return util::Error();
  }

  posted_.Restore(state.value().OwnComments);
  if (catchUp_ != nullptr) catchUp_->Restore(state.value().CatchUp);

  std::vector<const std::pair<const std::string, persistedSlot>*> entries;
  for (const auto& entry : state.value().Slots) entries.push_back(&entry);

  util::MutexLock lock(mu_);
  // The file's entries are met in no fixed order, like the slot table.
  const std::size_t start = entries.empty() ? 0 : random_() % entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, saved] = *entries[(start + i) % entries.size()];
    const std::optional<std::size_t> index = slotIndex(name);
    if (!index) {
      logf("dispatcher: load: ignoring state for unknown slot %q", name);
      continue;
    }
    if (saved.Status != kStatusBusy) continue;
    lock.Unlock();
    const util::Error failed = verifySlotIdentity(configs_[*index]);
    const util::Timestamp now = now_();
    lock.Lock();
    // The request as it was handed out; a file written without leases
    // knows only its issue.
    queuedWork work = saved.Work;
    if (work.Evt.Repo != saved.AssignedRepo || work.Evt.Issue != saved.AssignedIssue) {
      work = queuedWork{
          .Evt = {.Event = "issue_comment", .Repo = saved.AssignedRepo, .Issue = saved.AssignedIssue},
          .Intent = kNoInstructions};
    }
    if (failed && !leases_.reclaiming()) {
      logf("dispatcher: load: slot %s was busy (issue=%d) but healthz failed (%v) \u2014 marking free",
           name, saved.AssignedIssue, failed.message());
      continue;
    }
    if (failed) {
      // Its lease runs on from when it was last seen, so that a restart
      // gives a slot that was already silent no fresh length; without a
      // saved time it starts now.
      const util::Timestamp seen = saved.SeenAt.IsZero() ? now : saved.SeenAt;
      ledger_.restoreBusy(*index, work, saved.AssignedAt, seen, saved.Warned);
      logf("dispatcher: load: restored slot %s busy (issue=%d repo=%s) though healthz failed (%v); "
           "its lease runs from %s",
           name, saved.AssignedIssue, saved.AssignedRepo, failed.message(),
           util::FormatRFC3339(seen));
      continue;
    }
    ledger_.restoreBusy(*index, work, saved.AssignedAt, now, saved.Warned);
    logf("dispatcher: load: restored slot %s busy (issue=%d repo=%s)", name, saved.AssignedIssue,
         saved.AssignedRepo);
  }
  const std::vector<queuedWork>& queue = state.value().Queue;
  if (!queue.empty()) {
    for (const queuedWork& work : queue) ledger_.enqueue(work);
    logf("dispatcher: load: restored %d queued items", queue.size());
  }
  for (const auto& [name, works] : state.value().FollowUps) {
    const std::optional<std::size_t> index = slotIndex(name);
    if (works.empty()) continue;
    // A slot that is no longer on the follow-ups' issue gets them as
    // requests of their own, behind the queue.
    if (index && ledger_.record(*index).Status == kStatusBusy &&
        ledger_.busyOn(*index, works.front().Evt.Repo, works.front().Evt.Issue)) {
      ledger_.restoreFollowUps(*index, works);
      logf("dispatcher: load: restored %d follow-ups for slot %s", works.size(), name);
    } else {
      for (const queuedWork& work : works) ledger_.enqueue(work);
      logf("dispatcher: load: queued %d follow-ups of slot %s", works.size(), name);
    }
  }
  followUpsWaiting_.notify_all();
  return util::Error();
}

}  // namespace dispatcher
