// The slot's inbox: the HTTP handlers of a wakeup listener. Every
// notification is kept for /pending and, unless the event filter holds it
// back, written as a WAKEUP line for the agent's monitor to see.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace agent {

// Notification bodies above this size are refused with 413.
inline constexpr std::size_t kMaxNotificationBytes = 1 << 20;

// Notification bodies in arrival order, kept back to back in one buffer: a
// long list costs few allocations and goes back to the system whole once it
// has been taken.
class PendingList {
 public:
  void Add(std::string_view body);
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t index) const;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each body ends in bytes_
};

class WakeupListener {
 public:
  // `slot_name` may be empty; WAKEUP lines go to `out_fd`.
  WakeupListener(std::string slot_name, std::set<std::string> filter,
                 int out_fd);

  // Routes /wakeup, /pending and /healthz of `server` to this listener.
  void AddRoutes(net::HttpServer& server);

  net::ServerResponse HandleWakeup(const net::ServerRequest& request);
  net::ServerResponse HandlePending(const net::ServerRequest& request);
  net::ServerResponse HandleHealthz(const net::ServerRequest& request);

 private:
  bool ShouldPrint(std::string_view body) const;

  const std::string slot_name_;
  const std::set<std::string> filter_;
  const int out_fd_;

  std::mutex mu_;
  PendingList pending_;  // guarded by mu_
};

// The /pending reply body: the bodies as a JSON array and a line feed. A
// body that is not valid JSON is returned as a JSON string holding its text.
std::string pendingReplyBody(const PendingList& bodies);

}  // namespace agent
