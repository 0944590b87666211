// What the dispatcher process tests share: a `dispatcher run` child on a
// loopback port with a relay, a Forgejo stand-in and slot listeners of the
// test's own; raw HTTP calls whose headers can be looked at; the log read
// back line by line.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/lan_ip.h"
#include "support/child_process.h"
#include "support/fake_forgejo.h"
#include "support/fake_peer.h"
#include "support/fake_slot.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

namespace service_test {

using test_support::ChildProcess;
using test_support::FakeForgejo;
using test_support::FakePeer;
using test_support::FakeSlot;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::TempDir;
using test_support::UnusedPort;

inline constexpr char kRepo[] = "ambrel/orvane";
// Distinct enough that finding it anywhere in output means it leaked.
inline constexpr char kToken[] = "tok-svc-51d2a7e3c9";
inline constexpr char kEmDash[] = "\xe2\x80\x94";

// Polls `done` until it holds or `timeout` has passed.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

using test_support::RawReply;

// One request on a fresh connection to `host`:`port`, read to its end. A
// refused connection is tried again for a short while: servers here say
// they listen just before they bind.
inline RawReply RawCall(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& host = "127.0.0.1") {
  std::string why;
  std::optional<RawReply> reply =
      test_support::RawHttpCall(port, method, target, body,
                                {.address = host,
                                 .wait = std::chrono::seconds(30),
                                 .retry_refused = std::chrono::seconds(3)},
                                &why);
  if (!reply) {
    ADD_FAILURE() << method << " " << target << ": " << why;
    return {};
  }
  return *reply;
}

// The plain-text error form: status, text/plain, nosniff, message and a
// line feed (no body for HEAD).
inline void ExpectTextError(const RawReply& reply, int status, const std::string& message,
                            bool head = false) {
  EXPECT_EQ(reply.status, status) << reply;
  EXPECT_EQ(reply.Values("Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"})
      << reply;
  EXPECT_EQ(reply.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << reply;
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(message.size() + 1)) << reply;
  EXPECT_EQ(reply.body, head ? "" : message + "\n") << reply;
}

// A JSON reply: 200, application/json, the body exactly.
inline void ExpectJson(const RawReply& reply, const std::string& body) {
  EXPECT_EQ(reply.status, 200) << reply;
  EXPECT_EQ(reply.Values("Content-Type"), std::vector<std::string>{"application/json"}) << reply;
  EXPECT_EQ(reply.body, body) << reply;
}

// `json` with the value of every "queued_at" member, each checked to be a
// time of today's kind (RFC 3339, an offset or Z), replaced by "AT".
inline std::string MaskQueuedTimes(const std::string& json) {
  static const std::regex member(R"re("queued_at":"([^"]*)")re");
  static const std::regex time(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2}))");
  std::string masked;
  auto rest = json.cbegin();
  for (std::sregex_iterator it(json.begin(), json.end(), member), end; it != end; ++it) {
    EXPECT_TRUE(std::regex_match((*it)[1].str(), time)) << (*it)[1];
    masked.append(rest, json.cbegin() + it->position());
    masked += R"("queued_at":"AT")";
    rest = json.cbegin() + it->position() + it->length();
  }
  return masked.append(rest, json.cend());
}

// What a slot receives for new work.
inline std::string DispatchMessage(const std::string& self_url, const std::string& intent,
                                   int64_t issue, const std::string& title = "",
                                   const std::string& user = "someone",
                                   const std::string& repo = kRepo) {
  return R"({"dispatcher_url":")" + self_url + R"(","event":"dispatch","intent":")" + intent +
         R"(","issue":)" + std::to_string(issue) + R"(,"repo":")" + repo + R"(","title":")" +
         title + R"(","user":")" + user + "\"}";
}

inline std::string StopMessage(int64_t issue, const std::string& repo = kRepo) {
  return R"({"event":"stop","issue":)" + std::to_string(issue) + R"(,"repo":")" + repo + "\"}";
}

// An issue comment event as the relay delivers it.
inline std::string CommentEvent(int64_t issue, const std::string& comment_json,
                                const std::string& title = "",
                                const std::string& repo = kRepo) {
  return R"({"event":"issue_comment","repo":")" + repo + R"(","issue":)" +
         std::to_string(issue) + R"(,"title":")" + title +
         R"(","user":"someone","comment":")" + comment_json + "\"}";
}

// One comment as the Forgejo stand-in sees it; `text_json` is the comment
// already escaped for JSON.
inline std::string CommentCall(int64_t issue, const std::string& text_json,
                               const std::string& repo = kRepo) {
  return "POST /api/v1/repos/" + repo + "/issues/" + std::to_string(issue) +
         "/comments {\"body\":\"" + text_json + "\"}";
}

inline std::string PickedUp(const std::string& slot, const std::string& intent_json) {
  return "Picked up by **" + slot + "** " + kEmDash + " I'll get started on: " + intent_json;
}
inline std::string Queued() {
  return std::string("All slots are currently busy ") + kEmDash +
         " your request has been queued and will be picked up when one becomes available.";
}
inline constexpr char kStopping[] = "Stopping work on this issue.";
inline constexpr char kNothingToStop[] = "Nothing to stop on this issue.";
inline constexpr char kRemovedQueued[] = "Removed your queued request.";
// The first line of a dispatcher started without --allow-user or
// --allow-writers.
inline constexpr char kOpenAccessWarning[] =
    "dispatcher: warning: any commenter can direct the agents; restrict them with --allow-user "
    "or --allow-writers";

// The entry point's report of a failed command: what the command logged
// before, the framework's "Error:" line and usage, then the message once
// more.
inline void ExpectFailure(const ProcessResult& run, const std::string& message) {
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Error: " + message + "\nUsage:"), std::string::npos) << run.err;
  const std::string tail = "\n" + message + "\n";
  ASSERT_GE(run.err.size(), tail.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
}

// The messages of a service log, without their "YYYY/MM/DD HH:MM:SS "
// prefix; a line without that prefix is kept whole so that it shows.
inline std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    lines.push_back(std::regex_search(line, prefix) ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

template <typename T>
std::vector<T> Since(const std::vector<T>& all, std::size_t mark) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

inline constexpr char kListening[] = "dispatcher: listening on :";

// A `dispatcher run` child. Started with `port` 0 (and --port 0), it is
// on the port its listening line names, known once WaitReady returns.
class DispatcherProcess {
 public:
  DispatcherProcess(int port, const std::vector<std::string>& args, const ProcessOptions& options)
      : port_(port), child_(test_support::OrvaneArgv(args), options) {}

  int port() const { return port_; }
  ChildProcess& child() { return child_; }

  // Waits for the listening line, then for the port to answer.
  bool WaitReady() {
    if (port_ == 0) {
      const std::optional<int> printed = child_.WaitForPrintedPort(kListening);
      if (!printed) return false;
      port_ = *printed;
    } else if (!child_.WaitForStderr(kListening + std::to_string(port_) + "\n")) {
      return false;
    }
    return RawCall(port_, "GET", "/healthz").status == 200;
  }

  RawReply Call(const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& host = "127.0.0.1") {
    return RawCall(port_, method, target, body, host);
  }
  // GET /queue with its details, each request's arrival time checked and
  // masked as "AT".
  RawReply ListedQueue() {
    RawReply reply = Call("GET", "/queue?details=1");
    reply.body = MaskQueuedTimes(reply.body);
    return reply;
  }
  // POSTs an event to /wakeup and expects it handled.
  void Deliver(const std::string& event) {
    const RawReply reply = Call("POST", "/wakeup", event);
    EXPECT_EQ(reply.status, 200) << event << "\n" << reply;
    EXPECT_EQ(reply.body, "") << event;
  }

  std::vector<std::string> Log() const { return LogMessages(child_.Stderr()); }
  bool WaitForLog(const std::string& message,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return WaitUntil(
        [&] {
          for (const std::string& line : Log()) {
            if (line == message) return true;
          }
          return false;
        },
        timeout);
  }

  // Signals the process and returns its exit status (nullopt: still running).
  std::optional<int> Stop(int signo = SIGTERM) {
    child_.Signal(signo);
    return child_.Wait(std::chrono::seconds(10));
  }

 private:
  int port_;
  ChildProcess child_;
};

// A relay that accepts registrations, a Forgejo stand-in that accepts
// comments, and the way to start dispatchers against them.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const util::Result<std::string> ip = relay::lanIP();
    if (!ip.ok()) GTEST_SKIP() << "no LAN address here: " << ip.error().message();
    lan_ip_ = ip.value();
    for (int issue = 0; issue < 300; ++issue) {
      forgejo_.SetReply(
          "/api/v1/repos/" + std::string(kRepo) + "/issues/" + std::to_string(issue) + "/comments",
          201, R"({"id":1})");
    }
  }

  void TearDown() override {
    // The token goes into one header and nowhere else.
    for (const auto& process : started_) {
      EXPECT_EQ(process->child().Stderr().find(kToken), std::string::npos) << "token logged";
      EXPECT_EQ(process->child().Stdout().find(kToken), std::string::npos) << "token printed";
    }
  }

  // The environment of an orvane child: trusts the stand-in, a home of its
  // own without tea logins, the token in FORGEJO_TOKEN.
  ProcessOptions Options(std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions options;
    options.cwd = work_.path();
    options.env = {{"SSL_CERT_FILE", forgejo_.cert_file()},
                   {"HOME", home_.path()},
                   {"FORGEJO_TOKEN", kToken}};
    for (auto& [name, value] : env) options.env[name] = value;
    return options;
  }

  // The flags of `dispatcher run` against this test's relay and Forgejo,
  // persisting nowhere unless `extra` says otherwise; `slots` are --slot
  // values.
  std::vector<std::string> RunArgs(int port, const std::vector<std::string>& slots,
                                   const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"dispatcher", "run", "--port", std::to_string(port),
                                     "--relay", relay_.url(), "--forgejo-url", forgejo_.url(),
                                     "--state-file", ""};
    for (const std::string& slot : slots) args.insert(args.end(), {"--slot", slot});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts a dispatcher for `slots` on a port the kernel picks and waits
  // until it serves.
  DispatcherProcess& Start(const std::vector<std::string>& slots,
                           const std::vector<std::string>& extra = {},
                           std::map<std::string, std::optional<std::string>> env = {}) {
    started_.push_back(
        std::make_unique<DispatcherProcess>(0, RunArgs(0, slots, extra), Options(env)));
    DispatcherProcess& dispatcher = *started_.back();
    EXPECT_TRUE(dispatcher.WaitReady()) << dispatcher.child().Stderr();
    return dispatcher;
  }

  std::string SelfURL(const DispatcherProcess& dispatcher) const {
    return test_support::AdvertisedURL(lan_ip_, dispatcher.port());
  }
  // The registration the dispatcher sends to the relay.
  std::string Registration(const DispatcherProcess& dispatcher) const {
    return R"({"repo":")" + std::string(kRepo) + R"(","url":")" + SelfURL(dispatcher) +
           "/wakeup\"}";
  }

  // Every Forgejo call so far, as CommentCall writes it; each must carry
  // the token and the JSON content type.
  std::vector<std::string> Comments() const {
    std::vector<std::string> calls;
    for (const RecordedRequest& request : forgejo_.requests()) {
      EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
      calls.push_back(request.method + " " + request.target + " " + request.body);
    }
    return calls;
  }
  bool WaitForComments(std::size_t count) const {
    return WaitUntil([&] { return forgejo_.requests().size() >= count; });
  }

  std::string lan_ip_;
  TempDir home_;  // no tea configuration unless a test writes one
  TempDir work_;  // the children's working directory
  FakePeer relay_{{"/register"}};
  FakeForgejo forgejo_;
  std::vector<std::unique_ptr<DispatcherProcess>> started_;
};

}  // namespace service_test
