// A connection of the HTTP server: reads requests, answers them in order
// (handlers that may block on the pool), writes the replies and closes on
// time-outs, refusals and shutdown. All of it on the thread that owns its
// io_context, so none of it needs a lock.
#include "net/server_connection.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "net/reply_writer.h"
#include "net/request_parser.h"
#include "util/logger.h"

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Reads while waiting for a header stay small so idle connections stay cheap;
// a body arriving gets bigger reads.
constexpr std::size_t kHeaderReadSize = 8 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
// Bodies at least this big are written from the reply itself, not copied.
constexpr std::size_t kCopyBodyLimit = 64 * 1024;
// Pipelined replies are written once this much has piled up.
constexpr std::size_t kMaxPendingOutput = 256 * 1024;
// Buffers grown past these by one big request are given back afterwards.
constexpr std::size_t kKeepBufferCapacity = 256 * 1024;
// After a reply that ends the connection the client may still be sending;
// reading and dropping that for a moment keeps the kernel from answering it
// with a reset that could destroy the reply before the client reads it.
constexpr std::chrono::milliseconds kLingerTime{1000};

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// Calls a route's handler or quick answer; what it throws becomes a 500.
template <typename Call>
auto Guarded(const ServerRequest& request, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    util::StderrLogger().Log("http: handler for " + request.path + " failed: " + e.what());
  } catch (...) {
    util::StderrLogger().Log("http: handler for " + request.path + " failed");
  }
  return TextReply(500, "internal server error");
}

ServerResponse RunHandler(const Route& route, const ServerRequest& request) {
  return Guarded(request, [&] { return route.handler(request); });
}

std::optional<ServerResponse> RunQuickAnswer(const Route& route, const ServerRequest& request) {
  return Guarded(request, [&] { return route.quick(request); });
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, IoContext& ctx, tcp::socket socket,
             const tcp::endpoint& peer, std::string address_key)
      : server_(server), ctx_(ctx), socket_(std::move(socket)),
        address_key_(std::move(address_key)) {
    request_.remote_address = peer.address().to_string();
    request_.from_loopback = IsLoopback(peer.address());
  }

  ~Connection() {
    // Normally closed already; this covers an exception that dropped the
    // last handler holding the connection.
    if (!closed_) {
      closed_ = true;
      Unlink();
      server_.ReleaseAddress(address_key_);
      server_.ConnectionGone();
    }
  }

  void Start() {
    next_ = ctx_.connections;
    if (next_) next_->prev_ = this;
    ctx_.connections = this;
    linked_ = true;
    if (!ctx_.sweeping) server_.Sweep(ctx_);
    if (ctx_.closing || ctx_.draining) {
      Close();
      return;
    }
    Pump();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    aborted_.store(true, std::memory_order_relaxed);
    error_code ignored;
    socket_.close(ignored);
    Unlink();
    server_.ReleaseAddress(address_key_);
    server_.ConnectionGone();
  }

  // Shutdown has begun: connections with nothing in progress go now; the
  // rest finish their request and then close.
  void Drain() {
    if (state_ == State::kIdle || state_ == State::kLinger) Close();
  }

  void CloseIfExpired(Clock::time_point now) {
    if (deadline_ <= now) Close();
  }

  Connection* next() const { return next_; }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kLinger };
  enum class Step { kNeedMore, kAnswered };

  void Unlink() {
    if (!linked_) return;
    linked_ = false;
    if (prev_) prev_->next_ = next_;
    else ctx_.connections = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

  Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) const {
    if (timeout.count() <= 0) return Clock::time_point::max();
    return Clock::now() + timeout;
  }

  // Moves the connection on: answers whatever requests are buffered, writes
  // the replies, then reads more. Only one read or write is ever in flight.
  void Pump() {
    if (closed_ || writing_ || reading_) return;
    if (job_result_) {
      AppendResponse(std::move(*job_result_));
      job_result_.reset();
    }
    while (!job_running_ && !close_after_ && out_.size() < kMaxPendingOutput) {
      if (ParseOne() == Step::kNeedMore) break;
    }
    if (!out_.empty()) {
      StartWrite();
      return;
    }
    if (job_running_) {
      // Earlier pipelined replies may have been written meanwhile; the
      // handler itself has no deadline.
      state_ = State::kHandling;
      deadline_ = Clock::time_point::max();
      return;
    }
    if (close_after_) {
      Linger();
      return;
    }
    if (ctx_.draining && !parser_) {
      Close();
      return;
    }
    StartRead();
  }

  Step ParseOne() {
    if (in_.size() == 0) return Step::kNeedMore;
    if (!parser_) {
      parser_.emplace(request_, server_.options.body_limit, server_.options.truncate_long_bodies);
      started_request_ = true;
      continue_sent_ = false;
      state_ = State::kReading;
      deadline_ = DeadlineAfter(server_.options.read_timeout);
    }
    error_code ec;
    std::size_t used = parser_->put(in_.data(), ec);
    in_.consume(used);
    if (ec == http::error::need_more || (!ec && !parser_->is_done())) {
      if (parser_->is_header_done() && parser_->expects_continue() && !continue_sent_ &&
          parser_->http_version() == 11) {
        // The client waits for this before sending the body.
        continue_sent_ = true;
        out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
      return Step::kNeedMore;
    }
    if (ec) {
      Fail(ec);
      return Step::kAnswered;
    }
    Dispatch();
    return Step::kAnswered;
  }

  void Fail(const error_code& ec) {
    ServerResponse refusal = parser_->RefusalReply(ec);
    parser_.reset();
    rejected_ = true;
    head_ = false;
    keep_alive_ = false;
    AppendResponse(std::move(refusal));
  }

  void Dispatch() {
    keep_alive_ = parser_->keep_alive();
    http10_ = parser_->http_version() == 10;
    head_ = request_.method == "HEAD";
    parser_.reset();
    const std::shared_ptr<const Route>* found = server_.Lookup(ctx_, request_.path);
    if (!found) {
      AppendResponse(TextReply(404, "404 page not found"));
      return;
    }
    if ((*found)->kind == HandlerKind::kQuick) {
      AppendResponse(RunHandler(**found, request_));
      return;
    }
    if ((*found)->quick) {
      if (std::optional<ServerResponse> answer = RunQuickAnswer(**found, request_)) {
        AppendResponse(std::move(*answer));
        return;
      }
    }
    // The job keeps its own reference: routes may be replaced meanwhile.
    std::shared_ptr<const Route> route = *found;
    job_running_ = true;
    state_ = State::kHandling;
    deadline_ = Clock::time_point::max();
    try {
      server_.pool.Submit([self = shared_from_this(), route = std::move(route)]() mutable {
        ServerResponse response;
        // A connection closed while queued needs no answer.
        if (!self->aborted_.load(std::memory_order_relaxed)) {
          response = RunHandler(*route, self->request_);
        }
        asio::io_context& ioc = self->ctx_.ioc;
        asio::post(ioc, [self = std::move(self), response = std::move(response)]() mutable {
          self->OnJobDone(std::move(response));
        });
      });
    } catch (const std::exception& e) {
      job_running_ = false;
      util::StderrLogger().Log(std::string("http: queueing a handler: ") + e.what());
      AppendResponse(TextReply(500, "internal server error"));
    }
  }

  void OnJobDone(ServerResponse response) {
    job_running_ = false;
    if (closed_) return;
    job_result_.emplace(std::move(response));
    Pump();
  }

  void AppendResponse(ServerResponse&& response) {
    int status = response.status;
    if (status < 200 || status > 999) {
      util::StderrLogger().Log("http: handler for " + request_.path +
                               " returned invalid status " + std::to_string(status));
      response = TextReply(500, "internal server error");
      status = 500;
    }
    bool keep = keep_alive_ && !ctx_.draining && !ctx_.closing;
    if (!AppendReplyHead(out_, response, keep, http10_)) close_after_ = true;
    if (!ReplyHasBody(status) || head_ || response.body.empty()) return;
    if (response.body.size() < kCopyBodyLimit) {
      out_.append(response.body);
    } else {
      big_bodies_.push_back({out_.size(), std::move(response.body)});
    }
  }

  void StartRead() {
    if (!parser_) {
      state_ = State::kIdle;
      deadline_ = DeadlineAfter(started_request_ ? server_.options.idle_timeout
                                                 : server_.first_request_timeout);
    } else {
      state_ = State::kReading;  // the request's deadline keeps running
    }
    std::size_t want =
        parser_ && parser_->is_header_done() ? kBodyReadSize : kHeaderReadSize;
    reading_ = true;
    socket_.async_read_some(in_.prepare(want),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      // End of input or a failed read: a partial request gets no answer.
      Close();
      return;
    }
    in_.commit(n);
    Pump();
  }

  void StartWrite() {
    writing_ = true;
    state_ = State::kWriting;
    deadline_ = DeadlineAfter(server_.options.read_timeout);
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnWrite(ec);
    };
    if (big_bodies_.empty()) {
      asio::async_write(socket_, asio::buffer(out_), std::move(done));
      return;
    }
    write_buffers_.clear();
    std::size_t from = 0;
    for (const auto& [offset, body] : big_bodies_) {
      write_buffers_.push_back(asio::buffer(out_.data() + from, offset - from));
      write_buffers_.push_back(asio::buffer(body));
      from = offset;
    }
    write_buffers_.push_back(asio::buffer(out_.data() + from, out_.size() - from));
    asio::async_write(socket_, write_buffers_, std::move(done));
  }

  void OnWrite(const error_code& ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    out_.clear();
    big_bodies_.clear();
    if (out_.capacity() > kKeepBufferCapacity) std::string().swap(out_);
    // A running handler may still be reading the request.
    if (!job_running_ && request_.body.capacity() > kKeepBufferCapacity) {
      std::string().swap(request_.body);
    }
    if (in_.size() == 0 && in_.capacity() > kKeepBufferCapacity) in_.shrink_to_fit();
    Pump();
  }

  // Ends the connection after the last reply: send our end of the stream,
  // then, if the client may still be sending (a rejected request, unread
  // bytes), drop what it sends until it closes or time's up.
  void Linger() {
    state_ = State::kLinger;
    deadline_ = Clock::now() + std::min(kLingerTime, server_.options.read_timeout.count() > 0
                                                         ? server_.options.read_timeout
                                                         : kLingerTime);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || (!rejected_ && socket_.available(ec) == 0 && !ec)) {
      Close();
      return;
    }
    in_.clear();
    LingerRead();
  }

  void LingerRead() {
    socket_.async_read_some(in_.prepare(kHeaderReadSize),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->LingerRead();
                            });
  }

  ServerCore& server_;
  IoContext& ctx_;
  tcp::socket socket_;
  const std::string address_key_;  // what it counts against; "" for nothing
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
  bool linked_ = false;

  State state_ = State::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool closed_ = false;
  std::atomic<bool> aborted_{false};  // read by pool threads
  bool reading_ = false;
  bool writing_ = false;
  bool job_running_ = false;
  bool close_after_ = false;
  bool rejected_ = false;  // the last request was refused before its end
  bool continue_sent_ = false;
  bool started_request_ = false;  // a byte of a request has come

  // Kept across requests so a keep-alive connection stops allocating.
  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  ServerRequest request_;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool head_ = false;
  std::optional<ServerResponse> job_result_;

  std::string out_;
  // Large bodies, each written after out_[0, offset).
  std::vector<std::pair<std::size_t, std::string>> big_bodies_;
  std::vector<asio::const_buffer> write_buffers_;
};

void StartConnection(ServerCore& server, IoContext& ctx, tcp::socket socket,
                     const tcp::endpoint& peer, std::string address_key) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(server, ctx, std::move(socket), peer, address_key);
  } catch (const std::exception& e) {
    // Never became a connection: uncount it; the socket closes with it.
    util::StderrLogger().Log(std::string("http: starting a connection: ") + e.what());
    server.ReleaseAddress(address_key);
    server.ConnectionGone();
    return;
  }
  // From here on the connection accounts for itself, even if this throws.
  connection->Start();
}

void CloseExpiredConnections(IoContext& ctx, std::chrono::steady_clock::time_point now) {
  for (Connection* c = ctx.connections; c != nullptr;) {
    Connection* next = c->next();
    c->CloseIfExpired(now);
    c = next;
  }
}

void DrainConnections(IoContext& ctx) {
  for (Connection* c = ctx.connections; c != nullptr;) {
    Connection* next = c->next();
    c->Drain();
    c = next;
  }
}

void CloseConnections(IoContext& ctx) {
  while (ctx.connections != nullptr) ctx.connections->Close();
}

}  // namespace net
