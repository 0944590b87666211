// The HTTP server's connections, as the lifecycle sees them: one is started
// for each accepted socket, and the ones of an I/O thread are swept for
// time-outs, drained or closed together. Every call here runs on the thread
// of the IoContext it is given. Only the server's own files include this
// header.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "net/server_core.h"

namespace net {

// Serves `socket` (counted in `server.live` and, under `address_key`, in
// the per-address count) until it closes. A connection that cannot be set
// up is uncounted again and its socket closed.
void StartConnection(ServerCore& server, IoContext& ctx, boost::asio::ip::tcp::socket socket,
                     const boost::asio::ip::tcp::endpoint& peer, std::string address_key);

// Closes the connections of `ctx` whose deadline has come by `now`.
void CloseExpiredConnections(IoContext& ctx, std::chrono::steady_clock::time_point now);

// Shutdown has begun: closes the connections of `ctx` with nothing in
// progress; the rest finish their request and then close.
void DrainConnections(IoContext& ctx);

// Closes every connection of `ctx` at once.
void CloseConnections(IoContext& ctx);

}  // namespace net
