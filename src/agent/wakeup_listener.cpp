#include "agent/wakeup_listener.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "agent/event_filter.h"
#include "util/format.h"
#include "util/json_compact.h"
#include "util/json_writer.h"

namespace agent {

WakeupListener::WakeupListener(std::string slot_name,
                               std::set<std::string> filter, WakeupLogWriter& log)
    : slot_name_(std::move(slot_name)), filter_(std::move(filter)), log_(log) {}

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

void WakeupListener::Add(std::string_view body) {
  const bool print = ShouldPrint(body);
  bool wake = false;
  std::string report;
  // Kept and queued under one lock, straight from the request's body: the
  // writer's own thread does the writing, and a full queue drops the line
  // from the log only.
  {
    util::MutexLock lock(log_.mutex());
    dropped_ += pending_.Add(body, kMaxPendingBytes);
    if (dropped_ != reported_dropped_) report = DropReportLocked(false);
    if (print) wake = log_.WriteLocked({"WAKEUP ", body, "\n"});
  }
  if (wake) log_.Wake();
  if (!report.empty()) SendDropReport(report);
}

void WakeupListener::FlushDropReport() {
  std::string report;
  {
    util::MutexLock lock(log_.mutex());
    report = DropReportLocked(true);
  }
  if (!report.empty()) SendDropReport(report);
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
  {
    util::MutexLock lock(log_.mutex());
    std::swap(taken, pending_);
  }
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
