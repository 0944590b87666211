// One run of the wakeup listener, in the steps `agent wakeup` takes: the
// checks, the slot's identity, the log, the address, the bound server, the
// relay registration, serving until a signal, and the exit sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/ci_failure_report.h"
#include "agent/wakeup_listener.h"
#include "agent/wakeup_log_writer.h"
#include "net/address_allow_list.h"
#include "net/caller_filter.h"
#include "net/http_server.h"
#include "relay/registration.h"
#include "relay/relay_flags.h"
#include "util/error.h"
#include "util/owned_fd.h"
#include "util/signal_waiter.h"

namespace agent {

// What the command line asks of the listener.
struct WakeupOptions {
  relay::RelayFlags relay;
  int64_t port = 0;
  std::string slot;
  std::string log_file;
  std::string dispatcher_url;
  std::string events;
  std::vector<std::string> wakeup_allow;
  bool ci_details = false;
  std::string ci_branch;
  std::string host;
  // Whether --slot, --port and --log-file were given: a flag given wins
  // over the worktree, even when it repeats the default.
  bool slot_given = false;
  bool port_given = false;
  bool log_file_given = false;
};

// The steps are taken in the order declared, each once; a step that fails
// ends the run, and what was set up goes with the session.
class WakeupSession {
 public:
  // The command's own lines go to `err`.
  WakeupSession(WakeupOptions options, std::FILE* err);
  WakeupSession(const WakeupSession&) = delete;
  WakeupSession& operator=(const WakeupSession&) = delete;
  ~WakeupSession();

  // The flags that can be wrong, and what --ci-details needs.
  util::Error CheckOptions();
  // The slot's name and port from the worktree, unless given.
  void SettleSlot();
  // The WAKEUP log, unless it goes to standard output.
  util::Error OpenLog();
  // The LAN address the relay is to call, unless --url names the URL.
  util::Error FindLanAddress();
  // Builds the listener and binds its server: before registering, so that a
  // port that is taken does not leave the relay sending this slot's events
  // to whoever holds it.
  util::Error Listen();
  util::Error Register();
  // Serves until SIGINT or SIGTERM.
  util::Error ServeUntilSignal();
  // Deregisters, tells the dispatcher that the slot is free and closes the
  // server.
  void Leave();
  // Waits out the CI look-up and the log within the shutdown's grace, and
  // leaves to the end of the process what does not end in it.
  void End();

 private:
  const WakeupOptions options_;
  std::FILE* const err_;

  std::optional<net::AddressAllowList> wakeup_allow_;
  std::optional<CiDetailsConfig> ci_details_;
  std::string slot_;
  int64_t port_ = 0;
  util::OwnedFd log_file_;
  int out_fd_ = 1;
  std::string lan_ip_;
  std::set<std::string> filter_;
  // On the heap, so that a writer blocked at exit can be left to the end of
  // the process.
  std::unique_ptr<WakeupLogWriter> log_;
  std::optional<WakeupListener> listener_;
  std::unique_ptr<CiFailureReporter> ci_reporter_;
  std::optional<net::HttpServer> server_;
  std::optional<net::CallerFilter> callers_;
  relay::agentRegistration registration_;
  util::SignalWaiter signals_;
  std::thread shutdown_task_;
  std::chrono::steady_clock::time_point grace_end_;
};

}  // namespace agent
