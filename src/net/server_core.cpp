/*
 * Keeps what the I/O threads share: the per-address counts, the live count and the route table.
 * Counts and table sit behind their own mutexes, while each thread reads routes through the
 * reference in its IoContext and locks only when the version has moved. Sweep re-arms itself from
 * its own timer handler until the context is closing or has no connections left.
 */
#include "net/server_core.h"

#include <algorithm>
#include <utility>

#include "net/server_connection.h"

namespace net {

thread_local constinit const void* tls_owner = nullptr;

ServerCore::ServerCore(ServerOptions options_in) : options(std::move(options_in)) {
  auto shortest = std::chrono::milliseconds::max();
  if (options.idle_timeout.count() > 0) shortest = std::min(shortest, options.idle_timeout);
  if (options.read_timeout.count() > 0) shortest = std::min(shortest, options.read_timeout);
  // Deadlines are checked in sweeps rather than by a timer per read, which
  // would cost a timer operation on every request.
  sweep_interval = std::clamp(shortest / 4, std::chrono::milliseconds(5),
                              std::chrono::milliseconds(500));
  // With neither time-out set, shortest is still the maximum, so sweeps come every 500 ms and 0 is
  // stored here; a 100 ms time-out gives sweeps 25 ms apart.
  first_request_timeout = shortest == std::chrono::milliseconds::max()
                              ? std::chrono::milliseconds(0)
                              : shortest;
}

bool ServerCore::TakeAddress(const std::string& key) {
  if (key.empty()) return true;
  util::MutexLock lock(addresses_mu);
  int& held = per_address[key];
  if (held >= options.max_connections_per_address) {
    // Indexing the map has just inserted a zero if the key was new, so a limit of 0 must not leave
    // that entry behind.
    if (held == 0) per_address.erase(key);
    return false;
  }
  ++held;
  return true;
}

void ServerCore::ReleaseAddress(const std::string& key) {
  if (key.empty()) return;
  util::MutexLock lock(addresses_mu);
  auto found = per_address.find(key);
  if (found == per_address.end()) return;
  if (--found->second <= 0) per_address.erase(found);
}

const std::shared_ptr<const Route>* ServerCore::Lookup(IoContext& ctx, const std::string& path) {
  std::uint64_t version = routes_version.load(std::memory_order_acquire);
  if (version != ctx.routes_version) {
    util::MutexLock lock(routes_mu);
    ctx.routes = routes;
    ctx.routes_version = routes_version.load(std::memory_order_relaxed);
  }
  auto it = ctx.routes->find(path);
  if (it == ctx.routes->end()) return nullptr;
  return &it->second;
}

void ServerCore::ConnectionGone() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last connection.
  if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    util::MutexLock lock(mu);
    cv.notify_all();
  }
}

void ServerCore::Sweep(IoContext& ctx) {
  ctx.sweeping = true;
  ctx.sweep.expires_after(sweep_interval);
  ctx.sweep.async_wait([this, &ctx](const boost::system::error_code& ec) {
    ctx.sweeping = false;
    if (ec || ctx.closing || ctx.connections == nullptr) return;
    CloseExpiredConnections(ctx, std::chrono::steady_clock::now());
    Sweep(ctx);
  });
}

}  // namespace net
