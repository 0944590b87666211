/*
 * Takes a dispatcher process from its parsed options to its end, in steps that hand results to
 * each other through members. CheckOptions turns flags into slots, token, allow lists and webhook
 * secret; FindLanAddress and Listen together produce the callback URL; BuildService combines
 * slots, token, access rules and URL into a Service, which the later steps start, route to and
 * serve. Several steps move their input out of its member, so they work once and in the declared
 * order. Failures come back as util::Error, where a default-constructed one means success.
 */
#include "dispatcher/dispatcher_run.h"

#include <signal.h>

#include <thread>

#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/forgejo_webhook.h"
#include "dispatcher/slot_flags.h"
#include "forgejo/commenter.h"
#include "forgejo/own_user.h"
#include "forgejo/permission_lookup.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"
#include "forgejo/token_file.h"
#include "relay/lan_ip.h"
#include "util/format.h"
#include "util/go_duration.h"
#include "util/logger.h"
#include "util/process_end.h"
#include "util/signal_waiter.h"
#include "util/test_timeout.h"

namespace dispatcher {
namespace {

// Every comment on Forgejo is bounded by this.
constexpr std::chrono::seconds kCommentTimeout{10};
// Later signals are absorbed, so a relay that never answers the
// deregistration must not keep the dispatcher from ending.
constexpr std::chrono::seconds kDeregisterTimeout{10};
// The server keeps this much of a body: more than the 64 KiB that /wakeup
// and /broadcast read, so that /slot/free reads its first JSON value as a
// stream would, while a flood stays bounded. A Forgejo delivery to
// /forgejo is checked whole, so it must be shorter.
constexpr std::size_t kKeptBodyBytes = 1 << 20;

// Tries the sources in order: the file flag, the token flag, then a lookup by host. Giving both
// flags is an error rather than a matter of precedence, so neither is silently ignored.
util::Result<std::string> findToken(const RunOptions& options) {
  if (!options.forgejo_token_file.empty()) {
    if (!options.forgejo_token.empty()) {
      return util::Error("--forgejo-token and --forgejo-token-file: give only one");
    }
    return forgejo::readTokenFile(options.forgejo_token_file);
  }
  if (!options.forgejo_token.empty()) return options.forgejo_token;
  std::string_view host = options.forgejo_url;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  util::Result<std::string> token = forgejo::resolveToken(std::string(host));
  if (!token.ok()) {
    return util::Error(util::Format(
        "no Forgejo token: %s (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
        token.error().message()));
  }
  return token;
}

}  // namespace

// What serves requests: the dispatcher and the Forgejo clients it asks.
struct Service {
  // Members are initialised in the order of their declaration, so permissions and record exist by
  // the time Wire hands their addresses to the dispatcher. The commenter and the permission lookup
  // each get an HTTP client of their own.
  Service(const RunOptions& options, const std::string& token, DispatcherConfig config)
      : commenter(options.forgejo_url, token,
                  std::make_unique<net::HttpClient>(
                      net::HttpClientOptions{.timeout = kCommentTimeout})),
        permissions(options.forgejo_url, token,
                    std::make_unique<net::HttpClient>(
                        net::HttpClientOptions{.timeout = kCommentTimeout})),
        dispatcher(Wire(std::move(config), permissions, options.catch_up ? &record : nullptr),
                   commenter, util::StderrLogger()) {}

  // Static because it runs while the Service is still being built. It works on its own copy of the
  // config and fills in the two pointers BuildService cannot know yet. A null record stands for no
  // catch-up: comments are then admitted without claiming them from it first.
  static DispatcherConfig Wire(DispatcherConfig config, forgejo::HTTPPermissionLookup& permissions,
                               CatchUpRecord* record) {
    config.permissions = &permissions;
    config.catchUp = record;
    return config;
  }

  forgejo::HTTPCommenter commenter;
  forgejo::HTTPPermissionLookup permissions;  // asked only under --allow-writers
  CatchUpRecord record;                       // kept only under --catch-up
  // Is given pointers to permissions and record, so it must stay declared after them, and a
  // Service must stay at the address where it was built.
  Dispatcher dispatcher;
  // Under --catch-up: the passes and the thread that runs them.
  net::HttpClient catch_up_client{{.timeout = kCommentTimeout}};
  std::unique_ptr<CatchUp> catch_up;
  // Declared last, so that destruction would stop and join the thread before the CatchUp and the
  // client it works with go away.
  std::jthread catch_up_thread;
};

DispatcherRun::DispatcherRun(RunOptions options) : options_(std::move(options)) {}

// Defined here, where Service and ForgejoWebhook are complete types: the header merely declares
// them, and unique_ptr needs the full type to delete its object.
DispatcherRun::~DispatcherRun() = default;

// Returns the error of the first bad option, leaving the rest unchecked. Parsed results go into
// members because options_ is const and later steps need the parsed form.
util::Error DispatcherRun::CheckOptions() {
  if (util::Error invalid = forgejo::CheckRepoName(options_.repo)) {
    return util::Wrap("--repo", invalid);
  }
  util::Result<std::vector<SlotConfig>> slots = parseSlotFlags(options_.slots);
  if (!slots.ok()) return slots.error();
  if (slots.value().empty()) return util::Error("at least one --slot is required");
  slots_ = std::move(slots.value());
  if (options_.slot_backoff.count() < 0) return util::Error("--slot-backoff must not be negative");
  // The interval and the maximum are checked only with catch-up on: both default to 0, which would
  // otherwise stop a run that does not use them.
  if (options_.catch_up && options_.catch_up_interval.count() <= 0) {
    return util::Error("--catch-up-interval must be positive");
  }
  if (options_.catch_up && options_.catch_up_max < 1) {
    return util::Error("--catch-up-max must be at least 1");
  }
  if (util::Error invalid = CheckLeaseSettings(options_.leases)) return invalid;
  util::Result<std::string> token = findToken(options_);
  if (!token.ok()) return token.error();
  token_ = std::move(token.value());
  util::Result<net::AddressAllowList> wakeup_allow =
      net::AddressAllowList::Parse(options_.wakeup_allow);
  if (!wakeup_allow.ok()) return util::Wrap("--wakeup-allow", wakeup_allow.error());
  wakeup_allow_ = std::move(wakeup_allow.value());
  util::Result<net::AddressAllowList> metrics_allow =
      net::AddressAllowList::Parse(options_.metrics_allow);
  if (!metrics_allow.ok()) return util::Wrap("--metrics-allow", metrics_allow.error());
  metrics_allow_ = std::move(metrics_allow.value());
  if (options_.duplicate_window.count() <= 0) {
    return util::Error("--duplicate-window must be positive");
  }
  if (!options_.webhook_secret_file.empty()) {
    util::Result<std::string> secret =
        forgejo::readSecretFile("--webhook-secret-file", options_.webhook_secret_file, "secret");
    if (!secret.ok()) return secret.error();
    webhook_secret_ = std::move(secret.value());
    // Without a secret file hmac_ stays null, and AddRoutes takes that as the sign not to offer
    // /forgejo.
    util::Result<const util::HmacSha256*> hmac = util::HmacSha256::Load();
    if (!hmac.ok()) return util::Wrap("--webhook-secret-file", hmac.error());
    hmac_ = hmac.value();
  }
  return util::Error();
}

util::Error DispatcherRun::FindLanAddress() {
  util::Result<std::string> ip = relay::lanIP();
  if (!ip.ok()) return util::Wrap("detecting LAN IP", ip.error());
  lan_ip_ = std::move(ip.value());
  return util::Error();
}

// Besides warning, this fills access_, which BuildService copies into the dispatcher. It must
// therefore run before that step, or the allowed users and the writers flag would not take effect.
// One named user or the writers flag is enough to silence the warning.
void DispatcherRun::WarnIfOpenToAll() {
  access_ = AccessRules{.users = options_.allow_users, .writers = options_.allow_writers};
  if (access_.users.empty() && !access_.writers) {
    util::StderrLogger().Log(
        "dispatcher: warning: any commenter can direct the agents; "
        "restrict them with --allow-user or --allow-writers");
  }
}

void DispatcherRun::LearnOwnUser() {
  // Without an answer the dispatcher still knows the comments it posted by
  // their text, for an hour and across restarts.
  net::HttpClient client({.timeout = kCommentTimeout});
  util::Result<std::string> login = forgejo::FetchOwnLogin(options_.forgejo_url, token_, client);
  // A failure does not end the run: own_user_ stays empty, and the dispatcher skips the login
  // comparison for an empty name.
  if (login.ok()) {
    own_user_ = std::move(login.value());
  } else {
    util::StderrLogger().Log(util::Format(
        "dispatcher: warning: could not learn the token's own user (%v); own comments are "
        "recognised by their text only",
        login.error().message()));
  }
}

util::Error DispatcherRun::Listen() {
  server_ = std::make_unique<net::HttpServer>(net::ServerOptions{
      .address = util::Format("0.0.0.0:%d", options_.port),
      .body_limit = kKeptBodyBytes,
      .truncate_long_bodies = true,
      // Slow or silent clients must not hold descriptors for long.
      .idle_timeout = util::TimeoutFromEnvironment("ORVANE_DISPATCHER_IDLE_TIMEOUT_MS",
                                                   std::chrono::seconds(120)),
      .read_timeout = util::TimeoutFromEnvironment("ORVANE_DISPATCHER_READ_TIMEOUT_MS",
                                                   std::chrono::seconds(30)),
  });
  if (util::Error failed = server_->Listen()) return failed;
  // The port is read back from the bound server, since under --port 0 the option would put 0 into
  // the URL. The host is lan_ip_, so FindLanAddress must have run: the wildcard address bound
  // above is not one that others can call.
  self_url_ = util::Format("http://%s:%d", lan_ip_, server_->port());
  // Kept for the whole run: Register posts it, and ServeUntilSignal sends the same value again to
  // withdraw it.
  registration_ = {.Repo = options_.repo, .URL = self_url_ + "/wakeup"};
  return util::Error();
}

// Needs CheckOptions and Listen to have run, and works once: slots_ and the content of
// metrics_allow_ are moved out. access_ and own_user_ are copied here, so a later change to them
// would not reach the dispatcher.
void DispatcherRun::BuildService() {
  service_ = std::make_unique<Service>(
      options_, token_,
      DispatcherConfig{
          .repo = options_.repo,
          .selfURL = self_url_,
          .stateFile = options_.state_file,
          .slots = std::move(slots_),
          .access = access_,
          .duplicateWindow =
              std::chrono::duration_cast<std::chrono::milliseconds>(options_.duplicate_window),
          .ownUser = own_user_,
          .slotBackoff = options_.slot_backoff,
          .followUpRetry = util::TimeoutFromEnvironment("ORVANE_DISPATCHER_FOLLOW_UP_RETRY_MS",
                                                        std::chrono::seconds(2)),
          .metricsAllow = std::move(*metrics_allow_),
          .leases = options_.leases,
      });
  // The service's threads (the prober, drains, handlers) are never joined,
  // whichever way the run ends: the process ends without clean-up under
  // them.
  util::LeaveThreadsRunning();
}

util::Error DispatcherRun::RestoreState() {
  Dispatcher& dispatcher = service_->dispatcher;
  // Loading comes first, so that the drain and the lease checks start from the restored state; if
  // it fails, neither is started.
  if (util::Error failed = dispatcher.load()) return failed;
  dispatcher.startDrain();
  dispatcher.startLeaseChecks();
  return util::Error();
}

void DispatcherRun::StartCatchUp() {
  // The same flag decides in the Service constructor whether the dispatcher gets the record, so
  // the passes and the claims are switched on together.
  if (!options_.catch_up) return;
  service_->catch_up = std::make_unique<CatchUp>(
      CatchUpOptions{.repo = options_.repo,
                     .interval = options_.catch_up_interval,
                     .maxPerPass = options_.catch_up_max},
      service_->dispatcher, service_->record,
      forgejo::APIAccess{.base_url = options_.forgejo_url,
                         .token = token_,
                         .client = &service_->catch_up_client},
      util::StderrLogger());
  // Started once catch_up is stored, because the thread works through a plain pointer to it.
  service_->catch_up_thread = std::jthread(
      [pass = service_->catch_up.get()](std::stop_token stop) { pass->Run(stop); });
}

util::Error DispatcherRun::Register() {
  // With no relay there is nobody to tell, which counts as success.
  if (options_.no_relay) return util::Error();
  net::HttpClient register_client({.timeout = relay::registrationTimeout()});
  if (util::Error failed = relay::relayCall("POST", options_.relay + "/register", registration_,
                                            register_client)) {
    return util::Wrap("registering with relay", failed);
  }
  util::StderrLogger().Log(
      util::Format("dispatcher: registered wildcard with relay relay=%s repo=%s url=%s",
                   options_.relay, options_.repo, registration_.URL));
  return util::Error();
}

void DispatcherRun::AddRoutes() {
  util::Logger& logger = util::StderrLogger();
  // Owned by the run because the functions given to the server keep a plain pointer to it.
  wakeup_callers_ = std::make_unique<net::CallerFilter>(
      std::move(*wakeup_allow_), [&logger](const std::string& address) {
        logger.Log(
            util::Format("dispatcher: refused /wakeup from %s (not in --wakeup-allow)", address));
      });
  for (Route& route : service_->dispatcher.Router()) {
    if (route.path == "/wakeup") {
      route.handler = wakeup_callers_->Guard(std::move(route.handler));
      // The address is screened before the route's own quick function runs, so a refused caller's
      // event is not decoded here, and the refusal is counted without an event name. An empty
      // result is no answer yet: the request goes on to the handler.
      route.quick = [callers = wakeup_callers_.get(), &metrics = service_->dispatcher.metrics(),
                     quick = std::move(route.quick)](const net::ServerRequest& request) {
        if (std::optional<net::ServerResponse> refused = callers->Screen(request)) {
          metrics.CountRefusal(Refusal::kAccess);
          return refused;
        }
        return quick(request);
      };
    }
    server_->Handle(std::move(route.path), std::move(route.handler), route.kind,
                    std::move(route.quick));
  }
  if (hmac_ != nullptr) {
    // Not behind --wakeup-allow: Forgejo calls from an address of its own,
    // and the signature is the caller's credential.
    Dispatcher& dispatcher = service_->dispatcher;
    // The limit passed here is the one Listen gives the server, and the two must change together:
    // the server cuts longer bodies, while a delivery has to be whole to be checked.
    webhook_ = std::make_unique<ForgejoWebhook>(std::move(webhook_secret_), *hmac_, dispatcher,
                                                logger, kKeptBodyBytes);
    ForgejoWebhook* webhook = webhook_.get();
    server_->Handle(
        "/forgejo",
        dispatcher.CountedWithEvents(
            [webhook](const net::ServerRequest& request) { return webhook->Handle(request); }),
        net::HandlerKind::kMayBlock,
        [webhook](const net::ServerRequest& request) { return webhook->Screen(request); });
    logger.Log("dispatcher: accepting signed Forgejo webhooks at /forgejo");
  }
}

// Serve blocks the calling thread, so a second thread waits for the signal and closes the server.
// Both ways out after its start join it, because it refers to local variables and destroying a
// joinable std::thread would terminate the process.
util::Error DispatcherRun::ServeUntilSignal() {
  util::Logger& logger = util::StderrLogger();
  util::SignalWaiter signals;
  // Comes before the thread is created, so a failure can return with nothing to join.
  if (util::Error failed = signals.Start({SIGINT, SIGTERM})) return failed;
  std::thread shutdown_task([&] {
    if (signals.Wait() == 0) return;  // stopped: serving failed
    logger.Log("dispatcher: shutting down...");
    if (!options_.no_relay) {
      net::HttpClient client({.timeout = kDeregisterTimeout});
      // Deregisters before Close, so the server keeps serving while the relay may still send
      // events. A failure is logged and the shutdown goes on.
      if (util::Error failed =
              relay::relayCall("DELETE", options_.relay + "/register", registration_, client)) {
        logger.Log(util::Format("dispatcher: deregister failed: %v", failed.message()));
      }
    }
    server_->Close();
  });

  if (options_.no_relay) {
    logger.Log(util::Format("dispatcher: listening on :%d (no relay: polling Forgejo every %s)",
                            server_->port(), util::FormatDuration(options_.catch_up_interval)));
  } else {
    logger.Log(util::Format("dispatcher: listening on :%d", server_->port()));
  }

  if (util::Error failed = server_->Serve()) {
    // Stop makes Wait return 0, so the thread leaves without deregistering or closing the server,
    // and the join can finish.
    signals.Stop();
    shutdown_task.join();
    return failed;
  }
  shutdown_task.join();
  // Requests still waiting on a slot and drains in flight end with the
  // process: their threads are not waited for. The state file keeps the
  // last complete save.
  return util::Error();
}

}  // namespace dispatcher
