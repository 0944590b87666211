// Incoming HTTP: a small server with exact-path routing. The protocol work
// stays behind this interface: Boost in the server's own files (framing in
// request_parser, connections in server_connection, the lifecycle in
// http_server.cpp), the reply head in reply_writer, handler threads in
// blocking_pool.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace net {

struct ServerRequest {
  std::string method;  // exactly as sent: "GET", "HEAD", "BREW", ...
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  std::string remote_address;  // the peer's IP address as text
  bool from_loopback = false;  // peer is 127.0.0.0/8, ::1 or ::ffff:127.x
  // What a route's quick answer made of the request, left for its handler
  // so that the body is decoded once.
  mutable std::any screened{};
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The plain-text error reply: status, text/plain, nosniff, message + "\n".
ServerResponse TextReply(int status, std::string_view message);
// A 200 reply with a JSON body under application/json.
ServerResponse JsonReply(std::string body);

using Handler = std::function<ServerResponse(const ServerRequest&)>;
// Answers a request at once on the I/O thread, or returns std::nullopt to
// pass it on to the route's handler. Lets a route whose handler may block
// answer its cheap cases without handing them to another thread.
using QuickAnswer = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

enum class HandlerKind {
  kQuick,     // runs on the I/O thread that read the request
  kMayBlock,  // runs on a pool thread so it cannot hold up other requests
};

struct ServerOptions {
  std::string address = "0.0.0.0:0";  // "host:port"; host may be [::1]
  std::size_t body_limit = 1 << 20;   // larger bodies get 413...
  // ...unless set: then handlers see the first body_limit bytes and the rest
  // is read and dropped.
  bool truncate_long_bodies = false;
  // Between requests of a kept-alive connection. A new connection's wait for
  // its first request is bounded by the shorter of the two, so a caller
  // that connects and says nothing holds its descriptor no longer than one
  // that is slow to send.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // head and body
  // Connections one address may hold at once; more are closed as soon as
  // they are accepted, so one caller cannot take every descriptor. 0: no cap.
  int max_connections_per_address = 512;
  int io_threads = 0;  // 0: one per core the process may run on
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  // Closes everything and waits for handlers still running to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes requests for exactly `path` to `handler`, whatever the method,
  // after `quick` (when set) has had the chance to answer them itself.
  // May be called at any time; a later call for the same path replaces it.
  void Handle(std::string path, Handler handler,
              HandlerKind kind = HandlerKind::kQuick, QuickAnswer quick = nullptr);

  // Binds and listens; the first server of the process also raises its
  // soft limit on open descriptors to the hard one, which the usual soft
  // limit of 1,024 would let a crowd of connections exhaust. The error
  // names the address:
  // "listen tcp 0.0.0.0:19999: bind: address already in use".
  util::Error Listen();
  // The bound port (useful after listening on port 0).
  int port() const;

  // Serves until Shutdown or Close. Returns success when closed by either,
  // an error when serving failed. Calls Listen first if needed.
  util::Error Serve();

  // Stops accepting at once (Serve returns), closes idle connections, lets
  // requests in progress finish for at most `deadline`, then closes the rest.
  // Returns once every connection is gone. Safe from any thread; called from
  // inside a handler it cannot wait for itself, so it starts the shutdown
  // and returns at once.
  void Shutdown(std::chrono::milliseconds deadline);
  // Stops accepting and closes every connection at once (same rules).
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
