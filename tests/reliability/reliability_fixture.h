// What the fault, crash and load tests share: a peer that misbehaves on
// purpose, clients that are slow on purpose, calls that may fail without
// failing the test, and a process's figures read from /proc.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/loopback_socket.h"
#include "support/raw_http_client.h"

namespace reliability {

using namespace std::chrono_literals;
using service_test::RawReply;
using service_test::WaitUntil;

// Figures of a running process, read from /proc; -1 when unreadable.
struct ProcessFigures {
  long rss_kib = -1;
  long threads = -1;
  long fds = -1;
};

inline ProcessFigures Figures(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string status = test_support::ReadFile(base + "/status");
  const auto field = [&](const std::string& name) -> long {
    const std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
  };
  figures.rss_kib = field("VmRSS");
  figures.threads = field("Threads");
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    figures.fds = 0;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++figures.fds;
    }
    closedir(dir);
  }
  return figures;
}

inline std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
  return out << "rss=" << f.rss_kib << "KiB threads=" << f.threads << " fds=" << f.fds;
}

// One request on a fresh connection, for tests where failing is an
// outcome: std::nullopt when no HTTP reply came back within `limit`.
inline std::optional<RawReply> TryCall(int port, const std::string& method,
                                       const std::string& target, const std::string& body = "",
                                       std::chrono::milliseconds limit = 20s) {
  return test_support::RawHttpCall(port, method, target, body, {.wait = limit});
}

// A whole HTTP/1.1 reply as bytes, closing the connection.
std::string HttpReply(int status, const std::string& body);

// A loopback peer that answers each path with bytes of the test's choosing
// (a reply, half a reply, no HTTP at all) or holds the connection without a
// word: a slot listener, relay or Forgejo gone wrong.
class ScriptedPeer {
 public:
  struct Script {
    std::string bytes;  // sent as they are, then the connection is closed
    bool hold = false;  // first wait, until Release() or the caller gives up
  };

  ScriptedPeer();
  // Closes everything, held connections included.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return listener_.port(); }
  std::string url() const { return listener_.url(); }

  // What requests for exactly `path` get; any other path gets a 404.
  void Set(const std::string& path, Script script);
  // Held connections go on with their path's script as it is now.
  void Release();

  // "METHOD target BODY" of each request read so far, in order.
  std::vector<std::string> requests() const;
  // Connections waiting right now.
  int held() const { return held_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  Script ScriptFor(const std::string& path) const;

  test_support::LoopbackSocket listener_{test_support::LoopbackSocket::Mode::kListening};
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::atomic<uint64_t> releases_{0};
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> requests_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

// Clients that take connections and then say nothing, or send a request
// head one byte at a time and never finish it, until destroyed.
class SlowClients {
 public:
  SlowClients(int port, int silent, int trickling);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections made (silent and trickling).
  int connected() const { return static_cast<int>(silent_.size() + trickling_.size()); }
  // Bytes trickled so far over all connections.
  long trickled() const { return trickled_.load(); }

 private:
  std::vector<std::unique_ptr<test_support::RawHttpClient>> silent_;
  std::vector<std::unique_ptr<test_support::RawHttpClient>> trickling_;
  std::atomic<bool> stop_{false};
  std::atomic<long> trickled_{0};
  std::thread trickler_;
};

}  // namespace reliability
