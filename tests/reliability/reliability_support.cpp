/*
 * Plays both ends of a bad connection over loopback. The peer has one accepting thread that gives
 * each connection a thread of its own, which reads one request, records it, looks up the script
 * for its path and sends those bytes, perhaps after a hold. Scripts, recorded requests and the
 * thread list share one mutex; stopping, releasing and the count of held connections go through
 * atomics. Slow clients all connect first, then a single thread feeds the trickling ones.
 */
#include "reliability_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace reliability {
namespace {

// Waits for `fd` to become readable, a little at a time so that `stop` is
// seen; false when stopped or `limit` has passed.
bool WaitReadable(int fd, const std::atomic<bool>& stop,
                  std::chrono::steady_clock::time_point limit) {
  while (!stop.load() && std::chrono::steady_clock::now() < limit) {
    pollfd entry{fd, POLLIN, 0};
    // A time-out (0) or EINTR goes round again, so a stop is seen within about 50 ms. A hang-up
    // also counts as ready; the caller's next recv reports it.
    const int ready = poll(&entry, 1, 50);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

void SendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// acceptor_ is the last member declared, so everything its thread uses is built before it starts.
ScriptedPeer::ScriptedPeer() : acceptor_([this] { AcceptLoop(); }) {}

// The acceptor is joined first, so no connection can be added after the swap. The joins run
// without the lock because Serve() takes mu_ itself and would otherwise deadlock.
ScriptedPeer::~ScriptedPeer() {
  stop_.store(true);
  acceptor_.join();
  std::list<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void ScriptedPeer::Set(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

// A count, not a flag: a connection waits for it to differ from the value it saw, so one call
// frees those held now and none that come later.
void ScriptedPeer::Release() { releases_.fetch_add(1); }

std::vector<std::string> ScriptedPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Returns a copy, so the bytes are sent without holding the lock.
ScriptedPeer::Script ScriptedPeer::ScriptFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto found = scripts_.find(path);
  if (found != scripts_.end()) return found->second;
  return {HttpReply(404, "404 page not found\n"), false};
}

void ScriptedPeer::AcceptLoop() {
  const auto forever = std::chrono::steady_clock::time_point::max();
  while (WaitReadable(listener_.fd(), stop_, forever)) {
    const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedPeer::Serve(int fd) {
  // Every wait is bounded, so a caller that never finishes its request
  // cannot keep the peer from being destroyed.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  std::string text;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = text.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t line = text.find("\r\n") + 2;
        while (line < head_end) {
          const std::size_t end = text.find("\r\n", line);
          // Header names ignore case, and strtoul skips the blank after the colon.
          if (strncasecmp(text.c_str() + line, "Content-Length:", 15) == 0) {
            body_length = std::strtoul(text.c_str() + line + 15, nullptr, 10);
          }
          line = end + 2;
        }
      }
    }
    // With "POST /wakeup HTTP/1.1" and "Content-Length: 2" as the whole head, head_end is 40, so
    // the request is complete at 40 + 4 + 2 = 46 bytes.
    if (head_end != std::string::npos && text.size() >= head_end + 4 + body_length) break;
    if (!WaitReadable(fd, stop_, limit)) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Without a whole head the connection closes unrecorded and unanswered; a whole head with a
  // short body is still recorded and answered.
  if (head_end == std::string::npos) {
    close(fd);
    return;
  }
  const std::string request_line = text.substr(0, text.find("\r\n"));
  const std::size_t space = request_line.find(' ');
  const std::string target =
      request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
  // The query is cut for the script lookup only; the recorded target keeps it.
  const std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request_line.substr(0, space) + " " + target + " " +
                        text.substr(head_end + 4, body_length));
  }
  Script script = ScriptFor(path);
  if (script.hold) {
    // Read before held_ goes up, so a test that sees held() rise and then calls Release() does
    // free this connection.
    const uint64_t releases = releases_.load();
    held_.fetch_add(1);
    bool released = false;
    while (!stop_.load() && std::chrono::steady_clock::now() < limit) {
      if (releases_.load() != releases) {
        released = true;
        break;
      }
      pollfd entry{fd, POLLIN, 0};
      // The caller giving up shows as the end of its stream.
      if (poll(&entry, 1, 20) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    held_.fetch_sub(1);
    if (!released) {
      close(fd);
      return;
    }
    // Looked up again because Set() may have changed it during the hold. Its hold flag is not
    // consulted a second time.
    script = ScriptFor(path);
  }
  SendAll(fd, script.bytes);
  close(fd);
}

SlowClients::SlowClients(int port, int silent, int trickling) {
  const auto connect = [port](auto& clients, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<test_support::RawHttpClient>(port);
      if (client->connected()) clients.push_back(std::move(client));
    }
  };
  connect(silent_, silent);
  connect(trickling_, trickling);
  // Started after both lists are filled; they do not change afterwards, so the thread reads them
  // without a lock.
  trickler_ = std::thread([this] {
    // A request head that is never finished: its last line break never
    // comes.
    const std::string head =
        "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\nX-Slow: " +
        std::string(400, 'x') + "\r\n";
    // Each pass sends one byte to every trickling client. The head is 501 bytes, so at 20 ms a
    // pass it lasts a little over 10 seconds; then the connections just stay open.
    for (std::size_t at = 0; at < head.size() && !stop_.load(); ++at) {
      for (const auto& client : trickling_) {
        if (client->Send(std::string_view(head).substr(at, 1))) trickled_.fetch_add(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
}

// The thread uses the clients, so it must end before the members are destroyed.
SlowClients::~SlowClients() {
  stop_.store(true);
  trickler_.join();
}

}  // namespace reliability
