// The HTTP server's lifecycle: listening, accepting, and shutting down.
// Threads: one io_context per I/O thread, each run by exactly one thread,
// so a connection's state is only ever touched by the thread that owns its
// io_context and needs no locking (server_connection). The acceptor lives
// on the first io_context and hands sockets out round-robin. Handlers that
// may block run on a pool that grows on demand, and their replies are
// posted back to the connection's own io_context.
#include "net/http_server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/listen_address.h"
#include "net/server_connection.h"
#include "net/server_core.h"
#include "util/ascii.h"
#include "util/logger.h"
#include "util/mutex.h"
#include "util/system_error.h"
#include "util/thread_annotations.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// The cores this process may run on: a server confined to a few (taskset,
// a container's cpuset) gets as many I/O threads, not one per core of the
// machine.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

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
    StartConnection(*this, target, std::move(socket), peer, std::move(key));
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
    CloseConnections(ctx);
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
        DrainConnections(ctx);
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
