// `agent wakeup`: settles the slot's identity, registers with the relay,
// serves the slot's inbox until SIGINT or SIGTERM, then deregisters and
// hands the slot back to the dispatcher.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "agent/agent_commands.h"
#include "agent/ci_failure_report.h"
#include "agent/event_filter.h"
#include "agent/lan_ip.h"
#include "agent/relay.h"
#include "agent/relay_flags.h"
#include "agent/slot_identity.h"
#include "agent/slot_release.h"
#include "agent/wakeup_listener.h"
#include "agent/wakeup_log_writer.h"
#include "agent/wakeup_metrics.h"
#include "forgejo/default_host.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"
#include "net/caller_filter.h"
#include "net/http_server.h"
#include "util/control_escape.h"
#include "util/logger.h"
#include "util/own_file.h"
#include "util/owned_fd.h"
#include "util/process_end.h"
#include "util/signal_waiter.h"
#include "util/system_error.h"
#include "util/test_timeout.h"
#include "util/working_directory.h"

namespace agent {
namespace {

constexpr char kWakeupHelp[] =
    R"(Starts an HTTP server that writes a WAKEUP line for each incoming notification.
Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).

When run from inside a orvane-slot-N worktree, --slot, --port, and --log-file are
all auto-detected. The canonical one-liner with no shell substitution needed:

  orvane agent wakeup --all

WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at
that file to receive notifications in the active Claude Code session:

  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .

Use --events to restrict which event types produce WAKEUP output. All events
are still queued in /pending regardless of the filter, so session recovery is
unaffected. To reconfigure the filter, restart Monitor with a different grep —
the listener and its relay registration keep running.

Examples:
  orvane agent wakeup --all
  orvane agent wakeup --all --dispatcher-url http://127.0.0.1:18081
  orvane agent wakeup --issue 144
  orvane agent wakeup --branch feat/my-feature
  orvane agent wakeup --all --events dispatch,action_run

--ci-details: when an action_run event says that the branch checked out in
this worktree (read at each event; --ci-branch names another) failed, one
more line follows it, once per run: {"event":"ci_failure", ...} with the
run, its failing tasks (at most 5) and the last 80 lines of each one's log.
The token is found as the ci commands find it ($FORGEJO_TOKEN or tea, for
--host). With --events, add ci_failure to see these lines.

  orvane agent wakeup --all --ci-details)";

// How long requests in progress may go on after the first signal.
constexpr std::chrono::seconds kShutdownDeadline{5};
// Later signals are absorbed, so a relay or dispatcher that never answers
// must not keep the listener from ending.
constexpr std::chrono::seconds kExitCallTimeout{10};

struct WakeupFlags {
  RelayFlags relay;
  int64_t port = 0;
  std::string slot;
  std::string log_file;
  std::string dispatcher_url;
  std::string events;
  std::vector<std::string> wakeup_allow;
  bool ci_details = false;
  std::string ci_branch;
  std::string host;
};

// What --ci-details needs, settled before anything else starts; the
// token's absence fails start-up as it fails the ci commands.
util::Result<CiDetailsConfig> CiDetails(const WakeupFlags& flags) {
  CiDetailsConfig config;
  config.host = flags.host;
  config.repo = flags.relay.repo;
  util::Result<std::string> token = forgejo::resolveToken(flags.host);
  if (!token.ok()) return token.error();
  config.token = std::move(token).value();
  config.branch = flags.ci_branch;
  config.call_timeout =
      util::TimeoutFromEnvironment("ORVANE_CI_LOOKUP_TIMEOUT_MS", kCiLookupCallTimeout);
  if (config.branch.empty()) {
    util::Result<std::string> dir = util::WorkingDirectory();
    if (!dir.ok()) return util::Wrap("--ci-details", dir.error());
    config.worktree = std::move(dir).value();
  }
  return config;
}

using util::OwnedFd;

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

util::Error RunWakeup(cli::Command& self, const WakeupFlags& flags) {
  std::FILE* err = self.Err();
  const RelayFlags& relay = flags.relay;
  if (util::Error invalid = forgejo::CheckRepoName(relay.repo)) {
    return util::Wrap("--repo", invalid);
  }

  if (relay.issue == 0 && relay.branch.empty() && !relay.all) {
    return util::Error("one of --issue, --branch, or --all is required");
  }
  util::Result<net::AddressAllowList> wakeup_allow = net::AddressAllowList::Parse(flags.wakeup_allow);
  if (!wakeup_allow.ok()) return util::Wrap("--wakeup-allow", wakeup_allow.error());
  std::optional<CiDetailsConfig> ci_details;
  if (flags.ci_details) {
    util::Result<CiDetailsConfig> config = CiDetails(flags);
    if (!config.ok()) return config.error();
    ci_details = std::move(config).value();
  }

  // A flag given on the command line wins over the worktree, even when it
  // repeats the default.
  std::string slot = flags.slot;
  int64_t port = flags.port;
  const bool slot_set = self.flags().Changed("slot");
  const bool port_set = self.flags().Changed("port");
  if (!(slot_set && port_set)) {
    const util::Result<SlotInfo> info = currentSlotInfo();
    if (info.ok()) {
      if (!slot_set) slot = info.value().name;
      if (!port_set) port = info.value().port;
    }
  }

  std::string log_path = flags.log_file;
  if (!self.flags().Changed("log-file") && !slot.empty()) {
    log_path = "/tmp/wakeup-" + slot + ".log";
  }
  OwnedFd log_file;
  int out_fd = STDOUT_FILENO;
  if (!log_path.empty()) {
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
    log_file = OwnedFd(fd.value());
    const int fd_value = fd.value();
    out_fd = fd_value;
    Say(err, "logging to " + log_path + "\n");
  }

  std::string lan_ip;
  if (relay.url.empty()) {
    const util::Result<std::string> ip = lanIP();
    if (!ip.ok()) return util::Wrap("auto-detecting LAN IP", ip.error());
    lan_ip = ip.value();
  }

  std::set<std::string> filter;
  if (!flags.events.empty()) filter = parseEventFilter(flags.events);

  // The pending list and the /pending reply grow large under a burst. A
  // fixed threshold keeps such buffers in their own mappings, which go back
  // to the system as soon as they are freed, so a listener that was flooded
  // once does not stay big.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);

  // On the heap, so that a writer blocked at exit can be left to the end of
  // the process.
  auto log = std::make_unique<WakeupLogWriter>(out_fd, fileno(err));
  WakeupListener listener(slot, filter, *log);
  // Through the log's writer thread: the I/O threads never write.
  listener.SetWarn([log = log.get()](const std::string& message) { log->Warn(message + "\n"); });
  std::unique_ptr<CiFailureReporter> ci_reporter;
  if (ci_details) {
    Say(err, "ci details: failed runs of " +
                 (ci_details->branch.empty() ? "the branch checked out in " + ci_details->worktree
                                             : "branch " + ci_details->branch) +
                 "\n");
    ci_reporter = std::make_unique<CiFailureReporter>(
        std::move(*ci_details), [&listener](std::string body) { listener.Add(body); });
    listener.SetObserver([reporter = ci_reporter.get()](std::string_view body) {
      reporter->Notice(body);
    });
  }
  net::HttpServer server({
      .address = "0.0.0.0:" + std::to_string(port),
      .body_limit = kMaxNotificationBytes,
  });
  listener.AddRoutes(server);
  server.Handle("/metrics", WakeupMetricsHandler(listener, *log, ci_reporter.get()));
  net::CallerFilter callers(std::move(wakeup_allow.value()), [err](const std::string& address) {
    Say(err, "refused /wakeup from " + address + " (not in --wakeup-allow)\n");
  });
  if (!flags.wakeup_allow.empty()) {
    server.Handle("/wakeup", callers.Guard([&listener](const net::ServerRequest& request) {
      return listener.HandleWakeup(request);
    }));
  }
  // Bound before registering: a port that is taken must not leave the
  // relay sending this slot's events to whoever holds it.
  if (util::Error failed = server.Listen()) return failed;
  // Under --port 0 the kernel chose the port; the URL and the ready line
  // show the one bound.
  port = server.port();
  const std::string wakeup_url =
      relay.url.empty() ? "http://" + lan_ip + ":" + std::to_string(port) + "/wakeup" : relay.url;

  const agentRegistration registration = relay.Registration(wakeup_url);
  // The relay calls are all this process sends unless CI details are on:
  // libcurl and what it loads (about 4 MB resident) are let go between them.
  net::CloseCurlWhenUnused();
  {
    net::HttpClient register_client({.timeout = registrationTimeout()});
    if (util::Error failed =
            relayCall("POST", relay.RegisterURL(), registration, register_client)) {
      return util::Wrap("registering with relay", failed);
    }
  }
  Say(err, "registered: relay=" + relay.relay + " repo=" + relay.repo + " url=" + wakeup_url +
               "\n");
  if (!flags.events.empty()) {
    Say(err, "event filter: " + joinEventFilter(filter) + "\n");
  }

  util::SignalWaiter signals;
  if (util::Error failed = signals.Start({SIGINT, SIGTERM})) return failed;
  std::thread shutdown_task([&] {
    if (signals.Wait() == 0) return;  // stopped: serving failed
    Say(err, "shutting down...\n");
    server.Shutdown(kShutdownDeadline);
  });

  Say(err, "wakeup listener ready on :" + std::to_string(port) + "\n");

  if (util::Error failed = server.Serve()) {
    signals.Stop();
    shutdown_task.join();
    return failed;
  }
  listener.FlushDropReport();
  // The shutdown has just begun; its grace covers the log too.
  const auto grace_end = std::chrono::steady_clock::now() + kShutdownDeadline;

  net::HttpClient exit_client({.timeout = kExitCallTimeout});
  if (util::Error failed =
          relayCall("DELETE", relay.RegisterURL(), registration, exit_client)) {
    Say(err, "warning: deregister failed: " + util::EscapeControlsInMessage(failed.message()) +
                 "\n");
  } else {
    Say(err, "deregistered\n");
  }
  if (!slot.empty() && !flags.dispatcher_url.empty()) {
    if (util::Error failed = notifyDispatcherDone(flags.dispatcher_url, slot, exit_client)) {
      Say(err, "warning: dispatcher notify failed: " +
                   util::EscapeControlsInMessage(failed.message()) + "\n");
    } else {
      Say(err, "notified dispatcher: slot=" + slot + " free\n");
    }
  }
  // Requests still running after the exit sequence are cut off: the process
  // is about to end anyway.
  server.Close();
  shutdown_task.join();
  const bool lookup_ended = !ci_reporter || ci_reporter->Stop(grace_end);
  const bool log_flushed = log->Flush(grace_end);
  if (!lookup_ended) {
    // A lookup that hangs on Forgejo or kubectl cannot be called off. Stop
    // has cut it off from the listener; it is left to the end of the
    // process with everything it uses.
    Say(err, "warning: CI lookup still running at exit; abandoned\n");
    [[maybe_unused]] CiFailureReporter* const left = ci_reporter.release();
    util::LeaveThreadsRunning();
  }
  if (!log_flushed) {
    // Nobody reads the log: the writer cannot be stopped inside its write,
    // and the grace is over. It and its file are left to the end of the
    // process, which main brings about without waiting for them.
    Say(err, "warning: WAKEUP log still blocked at exit; unwritten lines are lost\n");
    [[maybe_unused]] WakeupLogWriter* const left = log.release();
    *new OwnedFd = std::move(log_file);
    util::LeaveThreadsRunning();
  }
  return util::Error();
}

}  // namespace

void AddWakeupCommand(cli::Command& agent) {
  cli::Command& command = agent.AddCommand({
      .use = "wakeup",
      .short_help =
          "Start a local wakeup listener, register with the relay, and deregister on exit",
      .long_help = kWakeupHelp,
  });
  auto flags = std::make_shared<WakeupFlags>();
  AddRelayFlags(command, flags->relay);
  cli::FlagSet& set = command.flags();
  set.Int("port", &flags->port, 19999,
          "local port for the wakeup listener (default: auto-detected from worktree path)");
  set.String("slot", &flags->slot, "",
             "slot name (default: auto-detected from worktree path)");
  set.String("log-file", &flags->log_file, "",
             "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  set.String("dispatcher-url", &flags->dispatcher_url, "http://127.0.0.1:18081",
             "dispatcher base URL for slot-free notification on exit");
  set.String("events", &flags->events, "",
             "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  set.StringArray("wakeup-allow", &flags->wakeup_allow,
                  "answer /wakeup only from this network or address, e.g. 192.0.2.0/24 or "
                  "2001:db8::/32 (repeatable; loopback is always allowed)");
  set.Bool("ci-details", &flags->ci_details, false,
           "after a failed action_run of this worktree's branch, write a ci_failure line with "
           "the failing tasks and the end of their logs");
  set.String("ci-branch", &flags->ci_branch, "",
             "branch whose failed runs --ci-details reports (default: the one checked out here)");
  set.String("host", &flags->host, forgejo::defaultHost(), "Forgejo hostname (for --ci-details)");
  command.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    util::Error result = RunWakeup(self, *flags);
    util::FlushStderrLogger();
    return result;
  });
}

}  // namespace agent
