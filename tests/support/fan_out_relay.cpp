/*
 * Takes registrations and events over HTTP and forwards each event's body, unchanged, to the
 * registered URLs that match its repository and its issue or branch. Register edits the list that
 * Deliver reads, and mu_ guards it together with the call log the test inspects. Deliver picks its
 * targets under the lock but sends without it, and replies only once the last target has answered
 * or one has failed.
 */
#include "support/fan_out_relay.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace test_support {

FanOutRelay::FanOutRelay() {
  server_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .address = "127.0.0.1:0",
      .io_threads = 1,
  });
  server_->Handle(
      "/register", [this](const net::ServerRequest& request) { return Register(request); },
      net::HandlerKind::kMayBlock);
  server_->Handle(
      "/events", [this](const net::ServerRequest& request) { return Deliver(request); },
      net::HandlerKind::kMayBlock);
  if (util::Error failed = server_->Listen()) throw std::runtime_error(failed.message());
  serving_ = std::make_unique<std::thread>([this] { (void)server_->Serve(); });
}

FanOutRelay::~FanOutRelay() {
  server_->Close();
  serving_->join();
}

std::string FanOutRelay::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int FanOutRelay::port() const { return server_->port(); }

std::vector<RecordedRequest> FanOutRelay::registrations() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FanOutRelay::registered() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> urls;
  for (const Registration& registration : registered_) urls.push_back(registration.url);
  return urls;
}

std::string FanOutRelay::Loopback(const std::string& url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos) return url;
  const std::size_t path = url.find('/', authority + 3);
  // When there is no path, `path` is npos and the length is still far larger than the string, so
  // substr stops at its end.
  const std::string host_port = url.substr(authority + 3, path - authority - 3);
  const std::size_t colon = host_port.rfind(':');
  const std::string port = colon == std::string::npos ? "80" : host_port.substr(colon + 1);
  return url.substr(0, authority + 3) + "127.0.0.1:" + port +
         (path == std::string::npos ? "" : url.substr(path));
}

net::ServerResponse FanOutRelay::Register(const net::ServerRequest& request) {
  std::lock_guard lock(mu_);
  // Logged ahead of the checks, so a request that is then refused shows up in registrations() as
  // well.
  calls_.push_back({request.method, request.target, request.body, request.headers});
  if (request.method == "DELETE") {
    // A registration is matched by its exact body text, so the same JSON with other spacing
    // removes nothing. Duplicates all go at once, and the reply is the same when none matched.
    std::erase_if(registered_,
                  [&](const Registration& known) { return known.body == request.body; });
    return {};
  }
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the 400 below.
  const nlohmann::json json = nlohmann::json::parse(request.body, nullptr, false);
  if (!json.is_object()) return net::TextReply(400, "invalid registration");
  // Absent keys become "" or 0, which Deliver reads as "not set". Posting the same body twice adds
  // two entries, and a matching event is then delivered twice.
  registered_.push_back({.body = request.body,
                         .repo = json.value("repo", ""),
                         .issue = json.value("issue", int64_t{0}),
                         .branch = json.value("branch", ""),
                         .url = json.value("url", "")});
  return {};
}

net::ServerResponse FanOutRelay::Deliver(const net::ServerRequest& request) {
  const nlohmann::json event = nlohmann::json::parse(request.body, nullptr, false);
  if (!event.is_object()) return net::TextReply(400, "invalid event");
  const std::string repo = event.value("repo", "");
  const int64_t issue = event.value("issue", int64_t{0});
  const std::string branch = event.value("branch", "");
  std::vector<std::string> targets;
  {
    std::lock_guard lock(mu_);
    for (const Registration& known : registered_) {
      // A registration with neither issue nor branch takes every event of its repository. One with
      // both needs only one of them to match. The tests for a set issue and a set branch matter
      // because an event lacking a field reads as 0 or "": without them a branch-only registration
      // would match every event that has no issue.
      const bool wildcard = known.issue == 0 && known.branch.empty();
      if (known.repo == repo &&
          (wildcard || (known.issue != 0 && known.issue == issue) ||
           (!known.branch.empty() && known.branch == branch))) {
        // Collecting the URLs first means mu_ is free during the deliveries, so a target may call
        // /register while it handles the event.
        targets.push_back(Loopback(known.url));
      }
    }
  }
  // One after another, each answered before the next, as events are
  // delivered in order.
  for (const std::string& target : targets) {
    const auto reply = client_.Do({.method = "POST",
                                   .url = target,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = request.body});
    // The first failure ends the round: earlier targets have already received the event, later
    // ones do not get it.
    if (!reply.ok()) return net::TextReply(502, reply.error().message());
    if (reply.value().status >= 300) {
      return net::TextReply(502, target + " answered " + std::to_string(reply.value().status));
    }
  }
  return {.status = 200, .headers = {}, .body = "delivered=" + std::to_string(targets.size())};
}

}  // namespace test_support
