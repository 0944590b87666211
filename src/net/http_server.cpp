// The HTTP server. Threads: one io_context per I/O thread, each run by
// exactly one thread, so a connection's state is only ever touched by the
// thread that owns its io_context and needs no locking. The acceptor lives
// on the first io_context and hands sockets out round-robin. Handlers that
// may block run on a pool that grows on demand, and their replies are
// posted back to the connection's own io_context.
//
// Every Boost include stays in this file: it is the slow one to compile.
#include "net/http_server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "net/blocking_pool.h"
#include "net/listen_address.h"
#include "net/reply_writer.h"
#include "util/ascii.h"
#include "util/logger.h"
#include "util/mutex.h"
#include "util/system_error.h"
#include "util/thread_annotations.h"

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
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
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// The cores this process may run on: a server confined to a few (taskset,
// a container's cpuset) gets as many I/O threads, not one per core of the
// machine.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Set on I/O and pool threads to the server they belong to, so Shutdown and
// Close can tell that they would be waiting for themselves.
thread_local const void* tls_owner = nullptr;

// Error text in the program's lower-case form.
std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::ErrnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = util::ToLowerAscii(text[0]);
  return text;
}

// The soft limit on open descriptors is usually 1,024, which a crowd of
// connections soon reaches; the hard limit is what the system lets this
// process have. Raised once, by the first server.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stays, as before
  });
}

// The address a connection counts against: an IPv4 caller reaching the
// dual-stack listener as ::ffff:a.b.c.d is a.b.c.d.
std::string AddressKey(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// The path part of a request target; an absolute-form target
// ("http://host/x?y") yields its path too.
std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find('/', scheme + 3);
      std::size_t query = target.find('?', scheme + 3);
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
        return "/";
      }
      target.remove_prefix(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

struct Route {
  Handler handler;
  HandlerKind kind;
  QuickAnswer quick;
};
using RouteTable = std::unordered_map<std::string, std::shared_ptr<const Route>>;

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

// Parses one request straight into the connection's reusable ServerRequest.
// Header strings are assigned over the previous request's, so a connection
// in steady use allocates nothing for them.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(ServerRequest& request, std::size_t body_limit, bool truncate)
      : request_(request), keep_limit_(body_limit) {
    request_.method.clear();
    request_.target.clear();
    request_.path.clear();
    request_.body.clear();
    request_.screened.reset();
    if (truncate) {
      this->body_limit(boost::none);
    } else {
      this->body_limit(static_cast<std::uint64_t>(body_limit));
    }
    this->header_limit(kHeaderLimit);
    this->eager(true);
  }

  bool expects_continue() const { return expects_continue_; }
  bool bad_version() const { return bad_version_; }
  int http_version() const { return version_; }

 private:
  void on_request_impl(http::verb, boost::core::string_view method,
                       boost::core::string_view target, int version,
                       error_code& ec) override {
    if (version / 10 != 1) {
      bad_version_ = true;
      ec = http::error::bad_version;
      return;
    }
    version_ = version;
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.path.assign(TargetPath(request_.target));
  }
  void on_response_impl(int, boost::core::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::core::string_view name_text,
                     boost::core::string_view value, error_code&) override {
    if (header_count_ < request_.headers.size()) {
      auto& header = request_.headers[header_count_];
      header.first.assign(name_text.data(), name_text.size());
      header.second.assign(value.data(), value.size());
    } else {
      request_.headers.emplace_back(std::string(name_text.data(), name_text.size()),
                                    std::string(value.data(), value.size()));
    }
    ++header_count_;
    if (name == http::field::expect &&
        util::EqualFoldAscii(std::string_view(value.data(), value.size()), "100-continue")) {
      expects_continue_ = true;
    }
    if (name == http::field::content_length) has_content_length_ = true;
    if (name == http::field::transfer_encoding) {
      has_transfer_encoding_ = true;
      last_coding_ = LastCoding(std::string_view(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code& ec) override {
    request_.headers.resize(header_count_);
    // Only a chunked body has an end we can find; anything else would leave
    // the body to be read as the next request.
    if (has_transfer_encoding_ &&
        (has_content_length_ || !util::EqualFoldAscii(last_coding_, "chunked"))) {
      ec = http::error::bad_transfer_encoding;
    }
  }

  // The last coding of a Transfer-Encoding list, without surrounding spaces.
  static std::string LastCoding(std::string_view value) {
    std::size_t comma = value.rfind(',');
    if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
    return std::string(util::TrimBlanks(value));
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) {
      request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep_limit_)));
    }
  }
  std::size_t on_body_impl(boost::core::string_view body, error_code&) override {
    Keep(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body,
                                 error_code&) override {
    Keep(body);
    return body.size();
  }
  // Without truncation the parser's own limit has stopped a longer body
  // before it gets here.
  void Keep(boost::core::string_view body) {
    const std::size_t room = keep_limit_ - std::min(keep_limit_, request_.body.size());
    request_.body.append(body.data(), std::min(room, body.size()));
  }
  void on_finish_impl(error_code&) override {}

  ServerRequest& request_;
  const std::size_t keep_limit_;
  std::size_t header_count_ = 0;
  bool expects_continue_ = false;
  bool bad_version_ = false;
  bool has_content_length_ = false;
  bool has_transfer_encoding_ = false;
  std::string last_coding_;
  int version_ = 11;
};

class Connection;

// One I/O thread and everything only it touches.
struct IoContext {
  // Declared before the io_context so they outlive connections that are
  // destroyed with its queued handlers.
  Connection* connections = nullptr;  // intrusive list, this thread only
  bool draining = false;
  bool closing = false;
  std::shared_ptr<const RouteTable> routes;
  std::uint64_t routes_version = ~std::uint64_t{0};

  asio::io_context ioc{1};
  asio::steady_timer sweep{ioc};
  bool sweeping = false;  // a sweep is scheduled; none while no connection
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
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

}  // namespace

struct HttpServer::Impl : ServerCore {
  explicit Impl(ServerOptions options_in);
  ~Impl();

  util::Error Listen() EXCLUDES(mu);
  util::Error Serve() EXCLUDES(mu);
  void Shutdown(std::chrono::milliseconds deadline, bool force) EXCLUDES(mu);
  void Handle(std::string path, Handler handler, HandlerKind kind, QuickAnswer quick)
      EXCLUDES(routes_mu);

 private:
  void StartThreads() REQUIRES(mu);
  void RunIo(IoContext& ctx);
  void StartAccept();
  void OnAccept(const error_code& ec, tcp::socket socket, IoContext& target);
  void CloseAcceptorOnThread() EXCLUDES(mu);
  void StopAccepting() EXCLUDES(mu);
  void PostToAll(void (*action)(IoContext&));
  // Closes every connection on its own thread, once.
  void PostCloseAllLocked() REQUIRES(mu);
  void StopThreads() EXCLUDES(join_mu_);
  util::Error ListenError(std::string_view step, const error_code& ec) const {
    return util::Error("listen tcp " + options.address + ": " + std::string(step) + ": " +
                       ErrorText(ec));
  }

  // The lifecycle, guarded by `mu`.
  bool listening_ GUARDED_BY(mu) = false;
  bool serving_ GUARDED_BY(mu) = false;
  bool threads_started_ GUARDED_BY(mu) = false;
  bool closed_ GUARDED_BY(mu) = false;          // Shutdown or Close was called
  bool accept_stopped_ GUARDED_BY(mu) = false;  // acceptor closed, or accepting failed
  bool acceptor_close_posted_ GUARDED_BY(mu) = false;
  bool drain_posted_ GUARDED_BY(mu) = false;
  bool close_posted_ GUARDED_BY(mu) = false;
  util::Error accept_error_ GUARDED_BY(mu);
  std::vector<std::thread> helpers_ GUARDED_BY(mu);  // shutdowns started from handlers
  std::atomic<int> port_{0};

  // Held while joining the I/O threads, so that only one caller joins.
  util::Mutex join_mu_;
  bool threads_joined_ GUARDED_BY(join_mu_) = false;

  std::vector<std::unique_ptr<IoContext>> ctxs_;
  // The rest live on the first io_context, so they are declared after it.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> accept_retry_;
  tcp::endpoint peer_;
  std::size_t next_ctx_ = 0;
  bool accept_closing_ = false;  // first I/O thread only
  Clock::time_point last_accept_log_{};
  Clock::time_point last_crowd_log_{};  // first I/O thread only

  friend class HttpServer;
};

namespace {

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
    bool bad_version = parser_->bad_version();
    parser_.reset();
    rejected_ = true;
    head_ = false;
    keep_alive_ = false;
    if (ec == http::error::body_limit) {
      AppendResponse(TextReply(413, "request body too large"));
    } else if (ec == http::error::header_limit) {
      AppendResponse(TextReply(431, "request header fields too large"));
    } else if (bad_version) {
      AppendResponse(TextReply(505, "http version not supported"));
    } else {
      AppendResponse(TextReply(400, "bad request"));
    }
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

}  // namespace

ServerCore::ServerCore(ServerOptions options_in) : options(std::move(options_in)) {
  auto shortest = std::chrono::milliseconds::max();
  if (options.idle_timeout.count() > 0) shortest = std::min(shortest, options.idle_timeout);
  if (options.read_timeout.count() > 0) shortest = std::min(shortest, options.read_timeout);
  // Deadlines are checked in sweeps rather than by a timer per read, which
  // would cost a timer operation on every request.
  sweep_interval = std::clamp(shortest / 4, std::chrono::milliseconds(5),
                              std::chrono::milliseconds(500));
  first_request_timeout = shortest == std::chrono::milliseconds::max()
                              ? std::chrono::milliseconds(0)
                              : shortest;
}

bool ServerCore::TakeAddress(const std::string& key) {
  if (key.empty()) return true;
  util::MutexLock lock(addresses_mu);
  int& held = per_address[key];
  if (held >= options.max_connections_per_address) {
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

HttpServer::Impl::Impl(ServerOptions options_in) : ServerCore(std::move(options_in)) {
  int threads = options.io_threads;
  if (threads <= 0) threads = UsableCores();
  for (int i = 0; i < threads; ++i) ctxs_.push_back(std::make_unique<IoContext>());
}

HttpServer::Impl::~Impl() {
  Shutdown(std::chrono::milliseconds(0), /*force=*/true);
  std::vector<std::thread> helpers;
  {
    util::MutexLock lock(mu);
    helpers.swap(helpers_);
  }
  for (std::thread& helper : helpers) {
    if (helper.joinable()) helper.join();
  }
  pool.Stop();
  // Replies of handlers that finished after the I/O threads stopped still
  // sit in the queues; they go with their io_context, before the acceptor's.
  acceptor_.reset();
  accept_retry_.reset();
}

void HttpServer::Impl::Handle(std::string path, Handler handler, HandlerKind kind,
                              QuickAnswer quick) {
  auto route = std::make_shared<const Route>(Route{std::move(handler), kind, std::move(quick)});
  util::MutexLock lock(routes_mu);
  auto table = std::make_shared<RouteTable>(*routes);
  (*table)[std::move(path)] = std::move(route);
  routes = std::move(table);
  routes_version.fetch_add(1, std::memory_order_release);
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
  if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    util::MutexLock lock(mu);
    cv.notify_all();
  }
}

util::Error HttpServer::Impl::Listen() {
  util::MutexLock lock(mu);
  const std::string& address = options.address;
  if (closed_) return util::Error("listen tcp " + address + ": server closed");
  if (listening_) return {};
  RaiseOpenFileLimit();

  util::Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return util::Error("listen tcp " + address + ": " + parsed.error().message());
  const std::string& host = parsed.value().host;
  const std::uint16_t port = parsed.value().port;
  bool any_family = host.empty();
  asio::ip::address ip;
  if (any_family) {
    ip = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) return util::Error("listen tcp " + address + ": invalid host \"" + host + "\"");
  }

  try {
    acceptor_.emplace(ctxs_[0]->ioc);
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    if (ec && any_family && ec.value() == EAFNOSUPPORT) {
      // No IPv6 here: all interfaces means all IPv4 ones.
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
      acceptor_->open(endpoint.protocol(), ec);
      any_family = false;
    }
    if (ec) return ListenError("socket", ec);
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // unlike port sharing it does not let two listeners take one port.
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return ListenError("setsockopt", ec);
    if (any_family) {
      acceptor_->set_option(asio::ip::v6_only(false), ec);
      if (ec) return ListenError("setsockopt", ec);
    }
    error_code ignored;
    acceptor_->bind(endpoint, ec);
    if (ec) {
      acceptor_->close(ignored);
      return ListenError("bind", ec);
    }
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_->close(ignored);
      return ListenError("listen", ec);
    }
    port_.store(acceptor_->local_endpoint().port());
    accept_retry_.emplace(ctxs_[0]->ioc);
  } catch (const std::exception& e) {
    return util::Error("listen tcp " + address + ": " + e.what());
  }
  listening_ = true;
  return {};
}

util::Error HttpServer::Impl::Serve() {
  {
    util::MutexLock lock(mu);
    if (closed_) return {};
    if (serving_) return util::Error("serve tcp " + options.address + ": already serving");
  }
  if (util::Error err = Listen(); !err.ok()) {
    util::MutexLock lock(mu);
    if (closed_) return {};
    return err;
  }
  util::MutexLock lock(mu);
  if (closed_) return {};
  if (serving_) return util::Error("serve tcp " + options.address + ": already serving");
  serving_ = true;
  try {
    StartThreads();
  } catch (const std::exception& e) {
    serving_ = false;
    return util::Error("serve tcp " + options.address + ": starting I/O threads: " + e.what());
  }
  asio::post(ctxs_[0]->ioc, [this] { StartAccept(); });
  while (!accept_stopped_) cv.wait(mu);
  return accept_error_;
}

void HttpServer::Impl::StartThreads() {
  try {
    for (auto& ctx_ptr : ctxs_) {
      IoContext& ctx = *ctx_ptr;
      ctx.work.emplace(ctx.ioc.get_executor());
      ctx.thread = std::thread([this, &ctx] { RunIo(ctx); });
    }
  } catch (...) {
    // All or none: later shutdowns rely on every context having a thread.
    for (auto& ctx : ctxs_) {
      ctx->work.reset();
      ctx->ioc.stop();
      if (ctx->thread.joinable()) ctx->thread.join();
      ctx->ioc.restart();
    }
    throw;
  }
  threads_started_ = true;
}

void HttpServer::Impl::RunIo(IoContext& ctx) {
  tls_owner = static_cast<const ServerCore*>(this);
  // Bounded only by stop(): an exception from a handler must not end the
  // thread that serves every connection on this context.
  while (true) {
    try {
      ctx.ioc.run();
      return;
    } catch (const std::exception& e) {
      util::StderrLogger().Log(std::string("http: ") + e.what());
    } catch (...) {
      util::StderrLogger().Log("http: unknown exception on an I/O thread");
    }
  }
}

void ServerCore::Sweep(IoContext& ctx) {
  ctx.sweeping = true;
  ctx.sweep.expires_after(sweep_interval);
  ctx.sweep.async_wait([this, &ctx](const error_code& ec) {
    ctx.sweeping = false;
    if (ec || ctx.closing || ctx.connections == nullptr) return;
    Clock::time_point now = Clock::now();
    for (Connection* c = ctx.connections; c != nullptr;) {
      Connection* next = c->next();
      c->CloseIfExpired(now);
      c = next;
    }
    Sweep(ctx);
  });
}

void HttpServer::Impl::StartAccept() {
  if (accept_closing_ || !acceptor_ || !acceptor_->is_open()) return;
  IoContext& target = *ctxs_[next_ctx_];
  next_ctx_ = (next_ctx_ + 1) % ctxs_.size();
  acceptor_->async_accept(target.ioc, peer_,
                          [this, &target](const error_code& ec, tcp::socket socket) {
                            OnAccept(ec, std::move(socket), target);
                          });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket socket, IoContext& target) {
  if (accept_closing_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
    bool temporary = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
                     code == ECONNABORTED || code == EPROTO || code == EPERM || code == EINTR ||
                     code == EAGAIN;
    if (temporary) {
      // Out of descriptors or memory for now: wait a little and go on.
      Clock::time_point now = Clock::now();
      if (now - last_accept_log_ > std::chrono::seconds(1)) {
        last_accept_log_ = now;
        util::StderrLogger().Log("http: accept tcp " + options.address + ": " + ErrorText(ec) +
                                 "; retrying");
      }
      accept_retry_->expires_after(kAcceptRetryDelay);
      accept_retry_->async_wait([this](const error_code& wait_ec) {
        if (!wait_ec) StartAccept();
      });
      return;
    }
    accept_closing_ = true;
    error_code ignored;
    acceptor_->close(ignored);
    util::MutexLock lock(mu);
    accept_error_ = util::Error("accept tcp " + options.address + ": " + ErrorText(ec));
    accept_stopped_ = true;
    cv.notify_all();
    return;
  }
  error_code ignored;
  std::string key;
  if (options.max_connections_per_address > 0) {
    try {
      key = AddressKey(peer_.address());
    } catch (const std::exception&) {
      // Counted against nothing, as without a cap.
    }
  }
  if (!TakeAddress(key)) {
    // Closed before a byte is read: it costs a moment, not a descriptor.
    socket.close(ignored);
    Clock::time_point now = Clock::now();
    if (now - last_crowd_log_ > std::chrono::seconds(1)) {
      last_crowd_log_ = now;
      util::StderrLogger().Log("http: " + key + " already holds " +
                               std::to_string(options.max_connections_per_address) +
                               " connections; closing its new ones");
    }
    StartAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  live.fetch_add(1, std::memory_order_relaxed);
  asio::post(target.ioc, [this, &target, socket = std::move(socket), peer = peer_,
                          key = std::move(key)]() mutable {
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(*this, target, std::move(socket), peer, key);
    } catch (const std::exception& e) {
      // Never became a connection: uncount it; the socket closes with it.
      util::StderrLogger().Log(std::string("http: starting a connection: ") + e.what());
      ReleaseAddress(key);
      ConnectionGone();
      return;
    }
    // From here on the connection accounts for itself, even if this throws.
    connection->Start();
  });
  StartAccept();
}

void HttpServer::Impl::CloseAcceptorOnThread() {
  accept_closing_ = true;
  error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  if (accept_retry_) accept_retry_->cancel();
  util::MutexLock lock(mu);
  accept_stopped_ = true;
  cv.notify_all();
}

// Marks the server closed and waits until no more connections can arrive.
void HttpServer::Impl::StopAccepting() {
  util::MutexLock lock(mu);
  closed_ = true;
  if (!accept_stopped_) {
    if (!threads_started_) {
      // Nothing runs on the io_context yet, so the acceptor is ours to close.
      error_code ignored;
      if (acceptor_) acceptor_->close(ignored);
      accept_stopped_ = true;
      cv.notify_all();
    } else if (!acceptor_close_posted_) {
      acceptor_close_posted_ = true;
      asio::post(ctxs_[0]->ioc, [this] { CloseAcceptorOnThread(); });
    }
  }
  while (!accept_stopped_) cv.wait(mu);
}

void HttpServer::Impl::PostToAll(void (*action)(IoContext&)) {
  for (auto& ctx : ctxs_) {
    asio::post(ctx->ioc, [action, c = ctx.get()] { action(*c); });
  }
}

void HttpServer::Impl::PostCloseAllLocked() {
  if (close_posted_) return;
  close_posted_ = true;
  PostToAll([](IoContext& ctx) {
    ctx.closing = true;
    ctx.sweep.cancel();
    while (ctx.connections != nullptr) ctx.connections->Close();
  });
}

void HttpServer::Impl::Shutdown(std::chrono::milliseconds deadline, bool force) {
  if (tls_owner == static_cast<const ServerCore*>(this)) {
    // A handler would be waiting for its own connection: hand the wait to
    // a thread of its own, which the destructor joins.
    try {
      util::MutexLock lock(mu);
      helpers_.emplace_back([this, deadline, force] { Shutdown(deadline, force); });
      return;
    } catch (const std::exception&) {
      // No thread to spare; the I/O threads stop when the server is destroyed.
    }
    util::MutexLock lock(mu);
    closed_ = true;
    if (threads_started_ && !acceptor_close_posted_ && !accept_stopped_) {
      acceptor_close_posted_ = true;
      asio::post(ctxs_[0]->ioc, [this] { CloseAcceptorOnThread(); });
    }
    PostCloseAllLocked();
    return;
  }

  Clock::time_point until = Clock::now() + std::max(deadline, std::chrono::milliseconds(0));
  StopAccepting();
  util::MutexLock lock(mu);
  if (!force) {
    if (!drain_posted_) {
      drain_posted_ = true;
      PostToAll([](IoContext& ctx) {
        ctx.draining = true;
        for (Connection* c = ctx.connections; c != nullptr;) {
          Connection* next = c->next();
          c->Drain();
          c = next;
        }
      });
    }
    while (live.load() != 0) {
      if (cv.wait_until(mu, until) == std::cv_status::timeout) break;
    }
  }
  PostCloseAllLocked();
  // Closing is immediate on each I/O thread; this waits only for them to
  // get to it.
  while (live.load() != 0) cv.wait(mu);
  lock.Unlock();
  StopThreads();
}

void HttpServer::Impl::StopThreads() {
  util::MutexLock join_lock(join_mu_);
  if (threads_joined_) return;
  for (auto& ctx : ctxs_) {
    ctx->work.reset();
    ctx->ioc.stop();
  }
  for (auto& ctx : ctxs_) {
    if (ctx->thread.joinable()) ctx->thread.join();
  }
  threads_joined_ = true;
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() = default;

void HttpServer::Handle(std::string path, Handler handler, HandlerKind kind, QuickAnswer quick) {
  try {
    impl_->Handle(std::move(path), std::move(handler), kind, std::move(quick));
  } catch (const std::exception& e) {
    util::StderrLogger().Log(std::string("http: registering a route: ") + e.what());
  }
}

util::Error HttpServer::Listen() { return impl_->Listen(); }

int HttpServer::port() const { return impl_->port_.load(); }

util::Error HttpServer::Serve() {
  try {
    return impl_->Serve();
  } catch (const std::exception& e) {
    return util::Error(std::string("serve: ") + e.what());
  }
}

void HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  try {
    impl_->Shutdown(deadline, /*force=*/false);
  } catch (const std::exception& e) {
    util::StderrLogger().Log(std::string("http: shutdown: ") + e.what());
  }
}

void HttpServer::Close() {
  try {
    impl_->Shutdown(std::chrono::milliseconds(0), /*force=*/true);
  } catch (const std::exception& e) {
    util::StderrLogger().Log(std::string("http: close: ") + e.what());
  }
}

}  // namespace net
