#include "agent/wakeup_listener.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "agent/event_filter.h"
#include "util/format.h"
#include "util/json_compact.h"
#include "util/json_writer.h"

namespace agent {

namespace {

// An inbox holding more than this is collected by the thread that filled it:
// the writer collects as it goes, but not while its output is blocked.
constexpr std::size_t kInboxCollectBytes = 256 << 10;
// A collection's buffer grown past this by a burst is given back.
constexpr std::size_t kKeepTakenCapacity = 256 << 10;

struct RecordHeader {
  std::uint64_t sequence;
  std::uint32_t length;
  std::uint32_t print;
};

// Each thread's inbox, the same in every listener: threads take them in turn.
std::atomic<unsigned> next_inbox{0};
thread_local const unsigned this_threads_inbox =
    next_inbox.fetch_add(1, std::memory_order_relaxed) % kInboxCount;

}  // namespace

WakeupListener::WakeupListener(std::string slot_name,
                               std::set<std::string> filter, WakeupLogWriter& log)
    : slot_name_(std::move(slot_name)), filter_(std::move(filter)), log_(log) {
  log_.SetSource([this] { Collect(false); });
  log_.SetRelease([this] { ReleaseBuffers(); });
}

WakeupListener::~WakeupListener() {
  // Detached first, so that the writer no longer calls in; then nothing
  // staged is left behind.
  log_.SetSource(nullptr);
  log_.SetRelease(nullptr);
  Collect(false);
}

void WakeupListener::AddRoutes(net::HttpServer& server) {
  server.Handle("/wakeup", [this](const net::ServerRequest& request) {
    return HandleWakeup(request);
  });
  server.Handle("/pending", [this](const net::ServerRequest& request) {
    return HandlePending(request);
  });
  server.Handle("/healthz", [this](const net::ServerRequest& request) {
    return HandleHealthz(request);
  });
}

bool WakeupListener::ShouldPrint(std::string_view body) const {
  if (filter_.empty()) return true;
  return filter_.contains(notificationEventName(body));
}

net::ServerResponse WakeupListener::HandleWakeup(const net::ServerRequest& request) {
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  Add(request.body);
  if (observer_) observer_(request.body);
  return {};
}

WakeupListener::Inbox& WakeupListener::ThisThreadsInbox() {
  return inboxes_[this_threads_inbox];
}

void WakeupListener::Add(std::string_view body) {
  received_.Add(NotificationKind(body));
  const RecordHeader header{0, static_cast<std::uint32_t>(body.size()), ShouldPrint(body)};
  Inbox& inbox = ThisThreadsInbox();
  bool full;
  {
    util::MutexLock lock(inbox.mu);
    // Numbered under the inbox's lock, so that a collection, which holds
    // every inbox's lock, sees no gap in the numbers it takes.
    RecordHeader numbered = header;
    numbered.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    inbox.staged.append(reinterpret_cast<const char*>(&numbered), sizeof numbered);
    inbox.staged.append(body);
    full = inbox.staged.size() > kInboxCollectBytes;
  }
  if (full) {
    Collect(false);
  } else if (log_.TakeIdle()) {
    log_.Wake();
  }
}

void WakeupListener::Collect(bool force_report) {
  std::string report;
  bool wake;
  {
    util::MutexLock lock(log_.mutex());
    wake = CollectLocked();
    if (dropped_ != reported_dropped_) report = DropReportLocked(force_report);
  }
  if (wake) log_.Wake();
  if (!report.empty()) SendDropReport(report);
}

// Every inbox's lock is held at once (the analysis follows no loop of locks).
bool WakeupListener::TakeStagedLocked() {
  bool any = false;
  for (Inbox& inbox : inboxes_) inbox.mu.lock();
  for (std::size_t i = 0; i < kInboxCount; ++i) {
    inboxes_[i].staged.swap(taken_[i]);
    any = any || !taken_[i].empty();
  }
  for (Inbox& inbox : inboxes_) inbox.mu.unlock();
  return any;
}

bool WakeupListener::CollectLocked() {
  if (!TakeStagedLocked()) return false;

  // Merged by sequence number: each inbox's records are in order already.
  std::array<std::size_t, kInboxCount> pos{};
  bool wake = false;
  for (;;) {
    std::size_t next = kInboxCount;
    RecordHeader header{};
    for (std::size_t i = 0; i < kInboxCount; ++i) {
      if (pos[i] == taken_[i].size()) continue;
      RecordHeader candidate;
      std::memcpy(&candidate, taken_[i].data() + pos[i], sizeof candidate);
      if (next == kInboxCount || candidate.sequence < header.sequence) {
        next = i;
        header = candidate;
      }
    }
    if (next == kInboxCount) break;
    const std::string_view body(taken_[next].data() + pos[next] + sizeof header, header.length);
    pos[next] += sizeof header + header.length;
    dropped_ += pending_.Add(body, kMaxPendingBytes);
    if (header.print != 0 && log_.WriteLocked({"WAKEUP ", body, "\n"})) wake = true;
  }
  for (std::string& taken : taken_) {
    taken.clear();
    if (taken.capacity() > kKeepTakenCapacity) std::string().swap(taken);
  }
  return wake;
}

void WakeupListener::FlushDropReport() { Collect(true); }

void WakeupListener::ReleaseBuffers() {
  {
    util::MutexLock lock(log_.mutex());
    // Emptied by every collection; the log's lock keeps collections out.
    for (std::string& taken : taken_) std::string().swap(taken);
    for (Inbox& inbox : inboxes_) {
      util::MutexLock inbox_lock(inbox.mu);
      if (inbox.staged.empty()) std::string().swap(inbox.staged);
    }
  }
  // Freed blocks below the top of a heap stay with the process otherwise:
  // after a burst, a megabyte or more of it.
  malloc_trim(0);
}

WakeupListener::PendingStats WakeupListener::Pending() {
  PendingStats stats;
  bool wake;
  {
    util::MutexLock lock(log_.mutex());
    wake = CollectLocked();
    stats = {.messages = pending_.size(), .bytes = pending_.bytes(), .dropped = dropped_};
  }
  if (wake) log_.Wake();
  return stats;
}

std::string WakeupListener::DropReportLocked(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (dropped_ == reported_dropped_) return {};
  if (!force && now - last_report_ < std::chrono::seconds(1)) return {};
  reported_dropped_ = dropped_;
  last_report_ = now;
  return util::Format("warning: /pending full (64 MiB): %d oldest notifications dropped from "
                      "it so far; the WAKEUP log has them",
                      dropped_);
}

void WakeupListener::SendDropReport(const std::string& message) {
  // Handed on outside the lock; the command's warn_ hands it to the log's
  // writer thread, so that a slow standard error holds up no request.
  if (warn_) {
    warn_(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

net::ServerResponse WakeupListener::HandlePending(const net::ServerRequest& request) {
  // Whatever is taken from the list is gone, so only this machine's agent
  // may take it.
  if (!request.from_loopback) return net::TextReply(403, "forbidden");
  if (request.method != "GET") return net::TextReply(405, "method not allowed");
  PendingList taken;
  std::string report;
  bool wake;
  {
    util::MutexLock lock(log_.mutex());
    wake = CollectLocked();
    if (dropped_ != reported_dropped_) report = DropReportLocked(false);
    std::swap(taken, pending_);
  }
  if (wake) log_.Wake();
  if (!report.empty()) SendDropReport(report);
  return net::JsonReply(pendingReplyBody(taken));
}

net::ServerResponse WakeupListener::HandleHealthz(const net::ServerRequest&) {
  if (slot_name_.empty()) return {};
  return net::JsonReply(util::JsonObjectWriter()
                            .String("slot", slot_name_)
                            .String("status", "ok")
                            .Finish() +
                        "\n");
}

std::size_t PendingList::Add(std::string_view body, std::size_t max_bytes) {
  std::size_t dropped = 0;
  while (count_ > 0 && bytes_ + body.size() > max_bytes) {
    DropOldest();
    ++dropped;
  }
  const std::size_t length = body.size();
  const std::size_t need = sizeof length + length;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    if (spare_.data && spare_.capacity >= need) {
      blocks_.push_back(std::move(spare_));
      spare_ = {};
    } else {
      const std::size_t capacity = std::max(kPendingBlockBytes, need);
      // Left uninitialised: pages are touched only as bodies fill them.
      blocks_.push_back({std::unique_ptr<char[]>(new char[capacity]), 0, capacity});
    }
  }
  Block& block = blocks_.back();
  std::memcpy(block.data.get() + block.used, &length, sizeof length);
  std::memcpy(block.data.get() + block.used + sizeof length, body.data(), length);
  block.used += need;
  ++count_;
  bytes_ += length;
  return dropped;
}

void PendingList::DropOldest() {
  Block& first = blocks_.front();
  std::size_t length;
  std::memcpy(&length, first.data.get() + head_, sizeof length);
  head_ += sizeof length + length;
  --count_;
  bytes_ -= length;
  if (head_ == first.used) {
    // A full list drops a block for each one it fills: the emptied block
    // is kept for the next, so that a list at its bound stops asking the
    // system for fresh pages. Any other goes back to the system at once.
    if (first.capacity == kPendingBlockBytes && !spare_.data) {
      spare_ = std::move(first);
      spare_.used = 0;
    }
    blocks_.erase(blocks_.begin());
    head_ = 0;
  }
}

std::string pendingReplyBody(const PendingList& bodies) {
  std::string out = "[";
  out.reserve(bodies.bytes() + bodies.size() + 3);
  bodies.ForEach([&out](std::string_view body) {
    if (out.size() > 1) out += ',';
    std::optional<std::string> compact = util::CompactJson(body);
    if (compact) {
      out += *compact;
    } else {
      util::AppendJsonString(out, body);
    }
  });
  out += "]\n";
  return out;
}

}  // namespace agent
