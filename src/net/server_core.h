// What the HTTP server shares with its connections: each I/O thread's
// context, the routes, the count of connections per address and the
// lifecycle's lock. Only the server's own files include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/blocking_pool.h"
#include "net/http_server.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace net {

class Connection;

// Set on I/O and pool threads to the server they belong to, so Shutdown and
// Close can tell that they would be waiting for themselves.
extern thread_local constinit const void* tls_owner;

struct Route {
  Handler handler;
  HandlerKind kind;
  QuickAnswer quick;
};
using RouteTable = std::unordered_map<std::string, std::shared_ptr<const Route>>;

// One I/O thread and everything only it touches.
struct IoContext {
  // Declared before the io_context so they outlive connections that are
  // destroyed with its queued handlers.
  Connection* connections = nullptr;  // intrusive list, this thread only
  bool draining = false;
  bool closing = false;
  std::shared_ptr<const RouteTable> routes;
  std::uint64_t routes_version = ~std::uint64_t{0};

  boost::asio::io_context ioc{1};
  boost::asio::steady_timer sweep{ioc};
  bool sweeping = false;  // a sweep is scheduled; none while no connection
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
};

// What connections need of their server.
struct ServerCore {
  explicit ServerCore(ServerOptions options_in);

  // Checks the deadlines of `ctx`'s connections now and then while it has
  // any, so that an idle server sleeps.
  void Sweep(IoContext& ctx);

  // The route for `path`, or null; valid until the next Lookup on `ctx`.
  const std::shared_ptr<const Route>* Lookup(IoContext& ctx, const std::string& path)
      EXCLUDES(routes_mu);
  void ConnectionGone() EXCLUDES(mu);

  // Counts a connection from `key` (an AddressKey); false, counting
  // nothing, when that address holds its share already. "" is not counted.
  bool TakeAddress(const std::string& key) EXCLUDES(addresses_mu);
  void ReleaseAddress(const std::string& key) EXCLUDES(addresses_mu);

  const ServerOptions options;
  std::chrono::milliseconds sweep_interval;
  // A new connection's wait for its first request: the shorter time-out.
  std::chrono::milliseconds first_request_timeout{0};

  // Connections held per address, under max_connections_per_address.
  util::Mutex addresses_mu;
  std::unordered_map<std::string, int> per_address GUARDED_BY(addresses_mu);

  // Guards the server's lifecycle flags; the condition variable announces
  // acceptor shutdown and the last connection going away.
  util::Mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> live{0};  // accepted connections not yet closed

  // Routes are copied on write; each I/O thread keeps its own reference and
  // refreshes it when the version moves, so lookups take no lock.
  util::Mutex routes_mu;
  std::shared_ptr<const RouteTable> routes GUARDED_BY(routes_mu) = std::make_shared<RouteTable>();
  std::atomic<std::uint64_t> routes_version{0};

  // Marks its threads as the server's, as the I/O threads are.
  BlockingPool pool{[this] { tls_owner = this; }};
};

}  // namespace net
