/*
 * Serves a fixed set of paths from a background thread, logging each request and answering with
 * the reply and delay the test has set for its path. The test thread and the handlers share the
 * log, replies, delays and holds under mu_. A handler blocked by Hold sleeps on released_ until
 * Release or the destructor wakes it.
 */
#include "support/fake_peer.h"

#include <strings.h>

#include <stdexcept>
#include <thread>

namespace test_support {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

FakePeer::FakePeer(std::vector<std::string> paths, int port) {
  server_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .address = "127.0.0.1:" + std::to_string(port),
      .io_threads = 1,
  });
  for (const std::string& path : paths) {
    replies_[path] = {};
    server_->Handle(
        path, [this](const net::ServerRequest& request) { return Record(request); },
        net::HandlerKind::kMayBlock);
  }
  // Listening before the thread starts lets a failure, such as a port already in use, leave the
  // constructor as an exception while there is still no thread to join.
  if (util::Error failed = server_->Listen()) throw std::runtime_error(failed.message());
  serving_ = std::make_unique<std::thread>([this] { (void)server_->Serve(); });
}

FakePeer::~FakePeer() {
  {
    // Setting closing_ under mu_ keeps a handler that has just tested its wait condition from
    // missing the wake-up. Held handlers must be let go before the server is closed and the thread
    // joined.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  server_->Close();
  serving_->join();
}

std::string FakePeer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int FakePeer::port() const { return server_->port(); }

void FakePeer::SetReply(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  replies_[path] = {.status = status, .headers = {}, .body = std::move(body)};
}

void FakePeer::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

void FakePeer::Hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.insert(path);
}

void FakePeer::Release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  released_.notify_all();
}

net::ServerResponse FakePeer::Record(const net::ServerRequest& request) {
  std::chrono::milliseconds delay{0};
  net::ServerResponse reply;
  {
    std::unique_lock lock(mu_);
    // Logged before the wait, so WaitForRequests can see a call that is still being held.
    requests_.push_back({request.method, request.target, request.body, request.headers});
    // The wait gives up mu_ while it sleeps. Release wakes handlers of other held paths too; they
    // test their own path again and go back to sleep.
    released_.wait(lock, [&] { return closing_ || !held_.contains(request.path); });
    // Looked up after the hold, so a reply set while the call was held is the one sent. A path
    // without a delay gets a zero entry here.
    reply = replies_[request.path];
    delay = delays_[request.path];
  }
  // Sleeping without the lock keeps a slow path from blocking the test's calls and other requests.
  std::this_thread::sleep_for(delay);
  return reply;
}

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakePeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The count is tested before the deadline, so even a zero timeout looks once.
    if (requests().size() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support
