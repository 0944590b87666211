// A network namespace of a test's own, joined to this machine by a veth
// pair with private addresses: the way to reach a server under test from
// an address that is not loopback without sending anything onto a real
// network. Needs root and `ip netns`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class NetNamespace {
 public:
  // Creates a namespace and a veth pair named after this process, so that
  // tests running at the same time never share one: this machine's end
  // gets 10.200.X.Y/30, the namespace's end the next address. Returns
  // nullptr and says why in `why_not` when it cannot.
  static std::unique_ptr<NetNamespace> Create(std::string& why_not);
  // Removes the pair and the namespace.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // This machine's end of the pair: where a caller inside reaches servers
  // listening on 0.0.0.0 here.
  const std::string& host_address() const { return host_address_; }
  // The namespace's end: what those servers see as the caller's address.
  const std::string& inside_address() const { return inside_address_; }

  // Gives the namespace `count` more addresses of its own (at most 2,000),
  // reachable from here: a range of 10.201.0.0/16 routed to it, which is
  // local inside it, so a socket there may bind any address of the range
  // before it connects. Empty, with the reason in `why_not`, when it cannot.
  std::vector<std::string> AddCallerAddresses(int count, std::string& why_not);

  // Runs `work` on a thread that has joined the namespace, so every socket
  // it opens is inside, and waits for it.
  void Run(const std::function<void()>& work) const;

 private:
  NetNamespace() = default;

  std::string name_;
  std::string host_link_;
  std::string host_address_;
  std::string inside_address_;
  std::string caller_range_;  // routed here to the namespace, once added
};

// An HTTP reply as read off the socket: status and body.
struct PlainReply {
  int status = 0;
  std::string body;
};

// Sends one HTTP/1.1 request with "Connection: close" to `address`:`port`
// from the calling thread (RawHttpCall) and reads the reply to its end;
// status 0 when no reply came (the reason is in `body`). Bounded by a few
// seconds.
PlainReply PlainHttpCall(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body = "");

}  // namespace test_support
