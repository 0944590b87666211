// One run of the dispatcher service, in the steps `dispatcher run` takes:
// the checks, the LAN address, the token's own user, the bound server, the
// service and its restored state, the relay registration, the routes, and
// serving until a signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/access_control.h"
#include "dispatcher/recent_comments.h"
#include "dispatcher/records.h"
#include "dispatcher/slot_leases.h"
#include "net/address_allow_list.h"
#include "net/caller_filter.h"
#include "net/http_server.h"
#include "relay/registration.h"
#include "util/error.h"
#include "util/hmac_sha256.h"

namespace dispatcher {

// What the command line asks of the dispatcher.
struct RunOptions {
  std::string repo;
  std::string relay;
  int64_t port = 0;
  std::vector<std::string> slots;
  std::string forgejo_url;
  std::string forgejo_token;
  std::string forgejo_token_file;
  std::string state_file;
  std::vector<std::string> allow_users;
  bool allow_writers = false;
  std::vector<std::string> wakeup_allow;
  std::vector<std::string> metrics_allow;
  std::chrono::nanoseconds duplicate_window = kDuplicateWindow;
  std::chrono::nanoseconds slot_backoff{0};
  std::string webhook_secret_file;
  LeaseSettings leases{};
  // Passes over Forgejo's comments (--catch-up), every interval, acting
  // on at most so many comments each; --no-relay implies them.
  bool catch_up = false;
  std::chrono::nanoseconds catch_up_interval{0};
  int64_t catch_up_max = 0;
  bool no_relay = false;
};

struct Service;
class ForgejoWebhook;

// The steps are taken in the order declared, each once; a step that fails
// ends the run. A run is never destroyed: at shutdown, requests and drains
// still waiting on a slot or on Forgejo are abandoned, not waited for, so
// what they use must stay.
class DispatcherRun {
 public:
  explicit DispatcherRun(RunOptions options);
  DispatcherRun(const DispatcherRun&) = delete;
  DispatcherRun& operator=(const DispatcherRun&) = delete;
  ~DispatcherRun();

  // The flags that can be wrong, the Forgejo token, and the webhook secret
  // with the library that checks it: a dispatcher that could not check
  // signatures must not start.
  util::Error CheckOptions();
  // The address the relay and the slots are to call back.
  util::Error FindLanAddress();
  // Warns when anybody may direct the agents.
  void WarnIfOpenToAll();
  // The token's own login, asked once: the account's comments are the
  // dispatcher's own, whatever their text.
  void LearnOwnUser();
  // Binds the server: before registering, so that a port that is taken does
  // not leave the relay sending the repository's events to whoever holds
  // it, and before the service is built, so that under --port 0 the URL
  // given to the relay and to the slots carries the port the kernel chose.
  util::Error Listen();
  // Builds the dispatcher with its Forgejo commenter and permission lookup.
  void BuildService();
  // Restores the state file and starts the drain (work restored can go out
  // while we register) and the lease checks.
  util::Error RestoreState();
  // Under --catch-up, starts the passes on a thread of their own, off every
  // request's path.
  void StartCatchUp();
  // Registers with the relay, unless --no-relay.
  util::Error Register();
  // Puts the dispatcher's routes on the server, /wakeup behind
  // --wakeup-allow, and /forgejo under --webhook-secret-file.
  void AddRoutes();
  // Serves until SIGINT or SIGTERM, deregistering on the way out (unless
  // --no-relay).
  util::Error ServeUntilSignal();

 private:
  const RunOptions options_;
  std::vector<SlotConfig> slots_;
  std::string token_;
  std::optional<net::AddressAllowList> wakeup_allow_;
  std::optional<net::AddressAllowList> metrics_allow_;
  std::string lan_ip_;
  AccessRules access_;
  std::string own_user_;
  std::unique_ptr<net::HttpServer> server_;
  std::string self_url_;
  relay::agentRegistration registration_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<net::CallerFilter> wakeup_callers_;
  std::string webhook_secret_;
  const util::HmacSha256* hmac_ = nullptr;  // set under --webhook-secret-file
  std::unique_ptr<ForgejoWebhook> webhook_;
};

}  // namespace dispatcher
