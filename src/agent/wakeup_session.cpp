#include "agent/wakeup_session.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "agent/event_filter.h"
#include "agent/slot_identity.h"
#include "agent/slot_release.h"
#include "agent/wakeup_metrics.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"
#include "net/http_client.h"
#include "relay/lan_ip.h"
#include "util/control_escape.h"
#include "util/forked_call.h"
#include "util/logger.h"
#include "util/own_file.h"
#include "util/process_end.h"
#include "util/test_timeout.h"
#include "util/working_directory.h"

namespace agent {
namespace {

// How long requests in progress may go on after the first signal.
constexpr std::chrono::seconds kShutdownDeadline{5};
// Later signals are absorbed, so a relay or dispatcher that never answers
// must not keep the listener from ending.
constexpr std::chrono::seconds kExitCallTimeout{10};
// How much longer than its own time-out the registration's child may take
// before it is killed: libcurl ends the call itself.
constexpr std::chrono::seconds kForkedCallGrace{5};

// What --ci-details needs, settled before anything else starts; the
// token's absence fails start-up as it fails the ci commands.
util::Result<CiDetailsConfig> CiDetails(const WakeupOptions& options) {
  CiDetailsConfig config;
  config.host = options.host;
  config.repo = options.relay.repo;
  util::Result<std::string> token = forgejo::resolveToken(options.host);
  if (!token.ok()) return token.error();
  config.token = std::move(token).value();
  config.branch = options.ci_branch;
  config.call_timeout =
      util::TimeoutFromEnvironment("ORVANE_CI_LOOKUP_TIMEOUT_MS", kCiLookupCallTimeout);
  if (config.branch.empty()) {
    util::Result<std::string> dir = util::WorkingDirectory();
    if (!dir.ok()) return util::Wrap("--ci-details", dir.error());
    config.worktree = std::move(dir).value();
  }
  return config;
}

// The command's own lines on standard error go through the logger's writer
// thread, so that a standard error nobody reads holds up neither a request
// nor the exit.
void Say(std::FILE* err, const std::string& line) {
  if (err == stderr) {
    util::StderrLogger().WriteRaw(line);
  } else {
    std::fputs(line.c_str(), err);
  }
}

}  // namespace

WakeupSession::WakeupSession(WakeupOptions options, std::FILE* err)
    : options_(std::move(options)), err_(err), out_fd_(STDOUT_FILENO) {}

WakeupSession::~WakeupSession() = default;

util::Error WakeupSession::CheckOptions() {
  const relay::RelayFlags& relay = options_.relay;
  if (util::Error invalid = forgejo::CheckRepoName(relay.repo)) {
    return util::Wrap("--repo", invalid);
  }
  if (relay.issue == 0 && relay.branch.empty() && !relay.all) {
    return util::Error("one of --issue, --branch, or --all is required");
  }
  util::Result<net::AddressAllowList> wakeup_allow =
      net::AddressAllowList::Parse(options_.wakeup_allow);
  if (!wakeup_allow.ok()) return util::Wrap("--wakeup-allow", wakeup_allow.error());
  wakeup_allow_ = std::move(wakeup_allow.value());
  if (options_.ci_details) {
    util::Result<CiDetailsConfig> config = CiDetails(options_);
    if (!config.ok()) return config.error();
    ci_details_ = std::move(config).value();
  }
  return util::Error();
}

void WakeupSession::SettleSlot() {
  slot_ = options_.slot;
  port_ = options_.port;
  if (options_.slot_given && options_.port_given) return;
  const util::Result<SlotInfo> info = currentSlotInfo();
  if (!info.ok()) return;
  if (!options_.slot_given) slot_ = info.value().name;
  if (!options_.port_given) port_ = info.value().port;
}

util::Error WakeupSession::OpenLog() {
  std::string log_path = options_.log_file;
  if (!options_.log_file_given && !slot_.empty()) log_path = "/tmp/wakeup-" + slot_ + ".log";
  if (log_path.empty()) return util::Error();
  int errnum = 0;
  const util::Result<int> fd = util::OpenOwnFileForAppend(log_path, &errnum);
  if (!fd.ok()) {
    // A log planted by someone else would let them read the dispatches
    // and append lines of their own.
    if (errnum == 0) {
      return util::Error("opening log file " + fd.error().message() +
                         " (choose another path with --log-file)");
    }
    return util::Wrap("opening log file " + log_path, fd.error());
  }
  log_file_ = util::OwnedFd(fd.value());
  out_fd_ = fd.value();
  Say(err_, "logging to " + log_path + "\n");
  return util::Error();
}

util::Error WakeupSession::FindLanAddress() {
  if (!options_.relay.url.empty()) return util::Error();
  const util::Result<std::string> ip = relay::lanIP();
  if (!ip.ok()) return util::Wrap("auto-detecting LAN IP", ip.error());
  lan_ip_ = ip.value();
  return util::Error();
}

util::Error WakeupSession::Listen() {
  if (!options_.events.empty()) filter_ = parseEventFilter(options_.events);

  // The pending list and the /pending reply grow large under a burst. A
  // fixed threshold keeps such buffers in their own mappings, which go back
  // to the system as soon as they are freed, so a listener that was flooded
  // once does not stay big.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  // And what is freed at the top of a heap goes back, instead of 128 kB of
  // it kept for the next allocation: once serving, the threads allocate
  // almost nothing (a connection keeps its buffers), and each thread's own
  // heap, which malloc_trim does not shrink, would keep that after a burst.
  mallopt(M_TOP_PAD, 0);

  log_ = std::make_unique<WakeupLogWriter>(out_fd_, fileno(err_));
  WakeupListener& listener = listener_.emplace(slot_, filter_, *log_);
  // Through the log's writer thread: the I/O threads never write.
  listener.SetWarn([log = log_.get()](const std::string& message) { log->Warn(message + "\n"); });
  if (ci_details_) {
    Say(err_, "ci details: failed runs of " +
                  (ci_details_->branch.empty()
                       ? "the branch checked out in " + ci_details_->worktree
                       : "branch " + ci_details_->branch) +
                  "\n");
    ci_reporter_ = std::make_unique<CiFailureReporter>(
        std::move(*ci_details_), [&listener](std::string body) { listener.Add(body); });
    listener.SetObserver([reporter = ci_reporter_.get()](std::string_view body) {
      reporter->Notice(body);
    });
  }
  net::HttpServer& server = server_.emplace(net::ServerOptions{
      .address = "0.0.0.0:" + std::to_string(port_),
      .body_limit = kMaxNotificationBytes,
  });
  listener.AddRoutes(server);
  server.Handle("/metrics", WakeupMetricsHandler(listener, *log_, ci_reporter_.get()));
  net::CallerFilter& callers =
      callers_.emplace(std::move(*wakeup_allow_), [err = err_](const std::string& address) {
        Say(err, "refused /wakeup from " + address + " (not in --wakeup-allow)\n");
      });
  if (!options_.wakeup_allow.empty()) {
    server.Handle("/wakeup", callers.Guard([&listener](const net::ServerRequest& request) {
      return listener.HandleWakeup(request);
    }));
  }
  if (util::Error failed = server.Listen()) return failed;
  // Under --port 0 the kernel chose the port; the URL and the ready line
  // show the one bound.
  port_ = server.port();
  return util::Error();
}

util::Error WakeupSession::Register() {
  const relay::RelayFlags& relay = options_.relay;
  const std::string wakeup_url =
      relay.url.empty() ? "http://" + lan_ip_ + ":" + std::to_string(port_) + "/wakeup" : relay.url;
  registration_ = relay.Registration(wakeup_url);
  // Registered from a child process: libcurl and the TLS libraries it loads
  // (about 4 MB resident, 0.8 MB of it this process's own, and OpenSSL
  // never unloads) go with the child instead of staying for the life of the
  // listener.
  const std::chrono::milliseconds register_timeout = relay::registrationTimeout();
  if (util::Error failed = util::RunForked(
          [&] {
            net::HttpClient register_client({.timeout = register_timeout});
            return relay::relayCall("POST", relay.RegisterURL(), registration_, register_client);
          },
          register_timeout + kForkedCallGrace)) {
    return util::Wrap("registering with relay", failed);
  }
  // The rest are the exit calls and, with CI details on, their lookups:
  // libcurl is let go between those.
  net::CloseCurlWhenUnused();
  Say(err_, "registered: relay=" + relay.relay + " repo=" + relay.repo + " url=" + wakeup_url +
                "\n");
  if (!options_.events.empty()) {
    Say(err_, "event filter: " + joinEventFilter(filter_) + "\n");
  }
  return util::Error();
}

util::Error WakeupSession::ServeUntilSignal() {
  if (util::Error failed = signals_.Start({SIGINT, SIGTERM})) return failed;
  shutdown_task_ = std::thread([this] {
    if (signals_.Wait() == 0) return;  // stopped: serving failed
    Say(err_, "shutting down...\n");
    server_->Shutdown(kShutdownDeadline);
  });

  Say(err_, "wakeup listener ready on :" + std::to_string(port_) + "\n");

  if (util::Error failed = server_->Serve()) {
    signals_.Stop();
    shutdown_task_.join();
    return failed;
  }
  return util::Error();
}

void WakeupSession::Leave() {
  listener_->FlushDropReport();
  // The shutdown has just begun; its grace covers the log too.
  grace_end_ = std::chrono::steady_clock::now() + kShutdownDeadline;

  net::HttpClient exit_client({.timeout = kExitCallTimeout});
  if (util::Error failed = relay::relayCall("DELETE", options_.relay.RegisterURL(),
                                            registration_, exit_client)) {
    Say(err_, "warning: deregister failed: " + util::EscapeControlsInMessage(failed.message()) +
                  "\n");
  } else {
    Say(err_, "deregistered\n");
  }
  if (!slot_.empty() && !options_.dispatcher_url.empty()) {
    if (util::Error failed = notifyDispatcherDone(options_.dispatcher_url, slot_, exit_client)) {
      Say(err_, "warning: dispatcher notify failed: " +
                    util::EscapeControlsInMessage(failed.message()) + "\n");
    } else {
      Say(err_, "notified dispatcher: slot=" + slot_ + " free\n");
    }
  }
  // Requests still running after the exit sequence are cut off: the process
  // is about to end anyway.
  server_->Close();
  shutdown_task_.join();
}

void WakeupSession::End() {
  const bool lookup_ended = !ci_reporter_ || ci_reporter_->Stop(grace_end_);
  const bool log_flushed = log_->Flush(grace_end_);
  if (!lookup_ended) {
    // A lookup that hangs on Forgejo or kubectl cannot be called off. Stop
    // has cut it off from the listener; it is left to the end of the
    // process with everything it uses.
    Say(err_, "warning: CI lookup still running at exit; abandoned\n");
    [[maybe_unused]] CiFailureReporter* const left = ci_reporter_.release();
    util::LeaveThreadsRunning();
  }
  if (!log_flushed) {
    // Nobody reads the log: the writer cannot be stopped inside its write,
    // and the grace is over. It and its file are left to the end of the
    // process, which main brings about without waiting for them.
    Say(err_, "warning: WAKEUP log still blocked at exit; unwritten lines are lost\n");
    [[maybe_unused]] WakeupLogWriter* const left = log_.release();
    *new util::OwnedFd = std::move(log_file_);
    util::LeaveThreadsRunning();
  }
}

}  // namespace agent
