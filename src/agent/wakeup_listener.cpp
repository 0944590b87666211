#include "agent/wakeup_listener.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "agent/event_filter.h"
#include "util/json_compact.h"
#include "util/json_writer.h"

namespace agent {
namespace {

// Bodies are stored in blocks of this size (or one body's size if larger).
constexpr std::size_t kPendingBlockBytes = 1 << 20;

// Writes `line` with as few writes as the system allows: one, normally, so
// that a reader following the file never sees half a line.
void WriteLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it; the body is still in /pending
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

WakeupListener::WakeupListener(std::string slot_name,
                               std::set<std::string> filter, int out_fd)
    : slot_name_(std::move(slot_name)), filter_(std::move(filter)), out_fd_(out_fd) {}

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
  {
    std::lock_guard lock(mu_);
    pending_.Add(request.body);
  }
  if (ShouldPrint(request.body)) {
    std::string line;
    line.reserve(request.body.size() + 8);
    line += "WAKEUP ";
    line += request.body;
    line += '\n';
    WriteLine(out_fd_, line);
  }
  return {};
}

net::ServerResponse WakeupListener::HandlePending(const net::ServerRequest& request) {
  // Whatever is taken from the list is gone, so only this machine's agent
  // may take it.
  if (!request.from_loopback) return net::TextReply(403, "forbidden");
  if (request.method != "GET") return net::TextReply(405, "method not allowed");
  PendingList taken;
  {
    std::lock_guard lock(mu_);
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

void PendingList::Add(std::string_view body) {
  const std::size_t length = body.size();
  const std::size_t need = sizeof length + length;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    const std::size_t capacity = std::max(kPendingBlockBytes, need);
    // Left uninitialised: pages are touched only as bodies fill them.
    blocks_.push_back({std::unique_ptr<char[]>(new char[capacity]), 0, capacity});
  }
  Block& block = blocks_.back();
  std::memcpy(block.data.get() + block.used, &length, sizeof length);
  std::memcpy(block.data.get() + block.used + sizeof length, body.data(), length);
  block.used += need;
  ++count_;
  bytes_ += length;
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
