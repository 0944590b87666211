// `dispatcher run`: builds the dispatcher from its flags, restores its
// state, registers with the relay and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "agent/lan_ip.h"
#include "agent/relay.h"
#include "agent/relay_flags.h"
#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/dispatcher_commands.h"
#include "dispatcher/slot_flags.h"
#include "forgejo/commenter.h"
#include "forgejo/own_user.h"
#include "forgejo/permission_lookup.h"
#include "forgejo/repo_name.h"
#include "forgejo/token.h"
#include "forgejo/token_file.h"
#include "net/caller_filter.h"
#include "net/http_server.h"
#include "util/file_io.h"
#include "util/go_duration.h"
#include "util/process_end.h"
#include "util/signal_waiter.h"
#include "util/test_timeout.h"

namespace dispatcher {
namespace {

constexpr char kRunHelp[] =
    R"(Registers a wildcard listener with the webhook relay for the given repo,
then routes incoming events to configured Claude agent slots.

On receiving a Forgejo comment containing /claude <intent>, the dispatcher:
  1. Finds a free slot whose wakeup listener is reachable.
  2. POSTs a dispatch message to that slot's /wakeup endpoint.
  3. Posts an acknowledgement comment on the Forgejo issue/PR.

On /claude stop, the dispatcher signals the working slot and marks it free.

Slots are specified as --slot name=http://127.0.0.1:PORT pairs.

Examples:
  orvane dispatcher run \
    --repo ambrel/orvane \
    --slot slot-1=http://127.0.0.1:19999 \
    --slot slot-2=http://127.0.0.1:20000 \
    --forgejo-token $TOKEN)";

// Every comment on Forgejo is bounded by this.
constexpr std::chrono::seconds kCommentTimeout{10};
// Later signals are absorbed, so a relay that never answers the
// deregistration must not keep the dispatcher from ending.
constexpr std::chrono::seconds kDeregisterTimeout{10};
// The server keeps this much of a body: more than the 64 KiB that /wakeup
// and /broadcast read, so that /slot/free reads its first JSON value as a
// stream would, while a flood stays bounded.
constexpr std::size_t kKeptBodyBytes = 1 << 20;

struct RunFlags {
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
  std::chrono::nanoseconds duplicate_window = kDuplicateWindow;
  std::chrono::nanoseconds slot_backoff{0};
  bool catch_up = false;
  std::chrono::nanoseconds catch_up_interval = kCatchUpInterval;
  int64_t catch_up_max = kCatchUpMax;
  bool no_relay = false;
};

// What serves requests, built once per process and never destroyed: at
// shutdown, requests and drains still waiting on a slot or on Forgejo are
// abandoned, not waited for.
struct Service {
  Service(const RunFlags& flags, const std::string& token, DispatcherConfig config)
      : commenter(flags.forgejo_url, token,
                  std::make_unique<net::HttpClient>(
                      net::HttpClientOptions{.timeout = kCommentTimeout})),
        permissions(flags.forgejo_url, token,
                    std::make_unique<net::HttpClient>(
                        net::HttpClientOptions{.timeout = kCommentTimeout})),
        dispatcher(Wire(std::move(config), permissions, flags.catch_up ? &record : nullptr),
                   commenter, util::StderrLogger()) {}

  static DispatcherConfig Wire(DispatcherConfig config, forgejo::HTTPPermissionLookup& permissions,
                               CatchUpRecord* record) {
    config.permissions = &permissions;
    config.catchUp = record;
    return config;
  }

  forgejo::HTTPCommenter commenter;
  forgejo::HTTPPermissionLookup permissions;  // asked only under --allow-writers
  CatchUpRecord record;                       // kept only under --catch-up
  Dispatcher dispatcher;
  // Under --catch-up: the passes and the thread that runs them.
  net::HttpClient catch_up_client{{.timeout = kCommentTimeout}};
  std::unique_ptr<CatchUp> catch_up;
  std::jthread catch_up_thread;
};

util::Result<std::string> findToken(const RunFlags& flags) {
  if (!flags.forgejo_token_file.empty()) {
    if (!flags.forgejo_token.empty()) {
      return util::Error("--forgejo-token and --forgejo-token-file: give only one");
    }
    return forgejo::readTokenFile(flags.forgejo_token_file);
  }
  if (!flags.forgejo_token.empty()) return flags.forgejo_token;
  std::string_view host = flags.forgejo_url;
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

util::Error RunDispatcher(const RunFlags& flags) {
  if (util::Error invalid = forgejo::CheckRepoName(flags.repo)) return util::Wrap("--repo", invalid);
  util::Result<std::vector<SlotConfig>> slots = parseSlotFlags(flags.slots);
  if (!slots.ok()) return slots.error();
  if (slots.value().empty()) return util::Error("at least one --slot is required");
  if (flags.slot_backoff.count() < 0) return util::Error("--slot-backoff must not be negative");
  if (flags.catch_up_interval.count() <= 0) return util::Error("--catch-up-interval must be positive");
  if (flags.catch_up_max < 1) return util::Error("--catch-up-max must be at least 1");
  const util::Result<std::string> token = findToken(flags);
  if (!token.ok()) return token.error();
  util::Result<net::AddressAllowList> wakeup_allow = net::AddressAllowList::Parse(flags.wakeup_allow);
  if (!wakeup_allow.ok()) return util::Wrap("--wakeup-allow", wakeup_allow.error());
  if (flags.duplicate_window.count() <= 0) return util::Error("--duplicate-window must be positive");
  const util::Result<std::string> ip = agent::lanIP();
  if (!ip.ok()) return util::Wrap("detecting LAN IP", ip.error());

  util::Logger& logger = util::StderrLogger();
  const AccessRules access{.users = flags.allow_users, .writers = flags.allow_writers};
  if (access.users.empty() && !access.writers) {
    logger.Log(
        "dispatcher: warning: any commenter can direct the agents; "
        "restrict them with --allow-user or --allow-writers");
  }

  // Asked once: the account's comments are the dispatcher's own, whatever
  // their text. Without an answer the dispatcher still knows the comments
  // it posted by their text, for an hour and across restarts.
  std::string own_user;
  {
    net::HttpClient client({.timeout = kCommentTimeout});
    util::Result<std::string> login =
        forgejo::FetchOwnLogin(flags.forgejo_url, token.value(), client);
    if (login.ok()) {
      own_user = std::move(login.value());
    } else {
      logger.Log(util::Format(
          "dispatcher: warning: could not learn the token's own user (%v); own comments are "
          "recognised by their text only",
          login.error().message()));
    }
  }

  // Bound before registering: a port that is taken must not leave the relay
  // sending the repository's events to whoever holds it. Bound before the
  // dispatcher is built, too, so that under --port 0 the URL given to the
  // relay and to the slots carries the port the kernel chose. Held by a
  // static, like the service below.
  static net::HttpServer* bound = nullptr;
  bound = new net::HttpServer({
      .address = util::Format("0.0.0.0:%d", flags.port),
      .body_limit = kKeptBodyBytes,
      .truncate_long_bodies = true,
      // Slow or silent clients must not hold descriptors for long.
      .idle_timeout = util::TimeoutFromEnvironment("ORVANE_DISPATCHER_IDLE_TIMEOUT_MS",
                                                   std::chrono::seconds(120)),
      .read_timeout = util::TimeoutFromEnvironment("ORVANE_DISPATCHER_READ_TIMEOUT_MS",
                                                   std::chrono::seconds(30)),
  });
  net::HttpServer& server = *bound;
  if (util::Error failed = server.Listen()) return failed;
  const int port = server.port();
  const std::string selfURL = util::Format("http://%s:%d", ip.value(), port);
  const agent::agentRegistration registration{.Repo = flags.repo, .URL = selfURL + "/wakeup"};
  const std::string register_url = flags.relay + "/register";

  // Held by a static so that it stays reachable, not leaked, to the end.
  static Service* service = nullptr;
  service = new Service(flags, token.value(),
                        {
                            .repo = flags.repo,
                            .selfURL = selfURL,
                            .stateFile = flags.state_file,
                            .slots = std::move(slots.value()),
                            .access = access,
                            .duplicateWindow = std::chrono::duration_cast<std::chrono::milliseconds>(flags.duplicate_window),
                            .ownUser = own_user,
                            .slotBackoff = flags.slot_backoff,
                            .followUpRetry = util::TimeoutFromEnvironment(
                                "ORVANE_DISPATCHER_FOLLOW_UP_RETRY_MS", std::chrono::seconds(2)),
                        });
  Dispatcher& dispatcher = service->dispatcher;
  // The service's threads (the prober, drains, handlers) are never joined,
  // whichever way this returns: the process ends without clean-up under
  // them.
  util::LeaveThreadsRunning();

  if (util::Error failed = dispatcher.load()) return failed;
  // Work restored from the state file can go out while we register.
  dispatcher.startDrain();
  // The passes run on a thread of their own, off every request's path.
  if (flags.catch_up) {
    service->catch_up = std::make_unique<CatchUp>(
        CatchUpOptions{.repo = flags.repo,
                       .interval = flags.catch_up_interval,
                       .maxPerPass = flags.catch_up_max},
        dispatcher, service->record,
        forgejo::APIAccess{.base_url = flags.forgejo_url,
                           .token = token.value(),
                           .client = &service->catch_up_client},
        logger);
    service->catch_up_thread =
        std::jthread([pass = service->catch_up.get()](std::stop_token stop) { pass->Run(stop); });
  }

  if (!flags.no_relay) {
    net::HttpClient register_client({.timeout = agent::registrationTimeout()});
    if (util::Error failed =
            agent::relayCall("POST", register_url, registration, register_client)) {
      return util::Wrap("registering with relay", failed);
    }
    logger.Log(util::Format("dispatcher: registered wildcard with relay relay=%s repo=%s url=%s",
                            flags.relay, flags.repo, registration.URL));
  }

  // Set once and never destroyed, like the service that uses it.
  static net::CallerFilter* wakeup_callers = nullptr;
  wakeup_callers = new net::CallerFilter(std::move(wakeup_allow.value()),
                                         [&logger](const std::string& address) {
    logger.Log(util::Format("dispatcher: refused /wakeup from %s (not in --wakeup-allow)", address));
  });
  for (Route& route : dispatcher.Router()) {
    if (route.path == "/wakeup") {
      route.handler = wakeup_callers->Guard(std::move(route.handler));
      route.quick = [quick = std::move(route.quick)](const net::ServerRequest& request) {
        if (std::optional<net::ServerResponse> refused = wakeup_callers->Screen(request)) {
          return refused;
        }
        return quick(request);
      };
    }
    server.Handle(std::move(route.path), std::move(route.handler), route.kind,
                  std::move(route.quick));
  }

  util::SignalWaiter signals;
  if (util::Error failed = signals.Start({SIGINT, SIGTERM})) return failed;
  std::thread shutdown_task([&] {
    if (signals.Wait() == 0) return;  // stopped: serving failed
    logger.Log("dispatcher: shutting down...");
    if (!flags.no_relay) {
      net::HttpClient client({.timeout = kDeregisterTimeout});
      if (util::Error failed = agent::relayCall("DELETE", register_url, registration, client)) {
        logger.Log(util::Format("dispatcher: deregister failed: %v", failed.message()));
      }
    }
    server.Close();
  });

  if (flags.no_relay) {
    logger.Log(util::Format("dispatcher: listening on :%d (no relay: polling Forgejo every %s)", port,
                            util::FormatDuration(flags.catch_up_interval)));
  } else {
    logger.Log(util::Format("dispatcher: listening on :%d", port));
  }

  if (util::Error failed = server.Serve()) {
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

}  // namespace

void AddRunCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "run",
      .short_help = "Start the dispatcher: register with the relay and route events to slots",
      .long_help = kRunHelp,
  });
  auto flags = std::make_shared<RunFlags>();
  cli::FlagSet& set = command.flags();
  set.String("repo", &flags->repo, "ambrel/orvane", "Forgejo repo in owner/name form");
  set.String("relay", &flags->relay, agent::kDefaultRelayURL, "Relay base URL");
  set.Int("port", &flags->port, 18081, "Local port for the dispatcher HTTP server");
  set.StringArray("slot", &flags->slots, "Slot in name=URL form (repeatable)");
  set.String("forgejo-url", &flags->forgejo_url, ORVANE_DEFAULT_FORGEJO_URL, "Forgejo base URL");
  set.String("forgejo-token", &flags->forgejo_token, "",
             "Forgejo API token (or set FORGEJO_TOKEN); hidden from the process list after start");
  set.String("forgejo-token-file", &flags->forgejo_token_file, "",
             "Read the Forgejo API token from this file (mode 0600 advised; one trailing line end "
             "is ignored)");
  set.String("state-file", &flags->state_file, "/tmp/orvane-dispatcher-state.json",
             "Path to persist slot/queue state across restarts (empty string disables)");
  set.StringArray("allow-user", &flags->allow_users,
                  "Let this Forgejo user direct the agents (repeatable); once given, other users "
                  "and events of other repositories are refused");
  set.Bool("allow-writers", &flags->allow_writers, false,
           "Let users with write access to --repo, as Forgejo reports it, direct the agents; the "
           "token must belong to a site admin or a repository admin");
  set.StringArray("wakeup-allow", &flags->wakeup_allow,
                  "Answer /wakeup only from this network or address, e.g. 192.0.2.0/24 or "
                  "2001:db8::/32 (repeatable; loopback is always allowed)");
  set.Duration("duplicate-window", &flags->duplicate_window, kDuplicateWindow,
               "How long a repeated delivery of a handled /claude comment is ignored");
  set.Duration("slot-backoff", &flags->slot_backoff, std::chrono::nanoseconds(0),
               "Skip a slot whose identity check or post failed for this long, doubling up to "
               "10x while it keeps failing (0 = off)");
  set.Bool("catch-up", &flags->catch_up, false,
           "Read the repository's comments from Forgejo at start-up and every "
           "--catch-up-interval, and act on /claude comments the relay did not deliver");
  set.Duration("catch-up-interval", &flags->catch_up_interval, kCatchUpInterval,
               "Time between two catch-up passes (with --no-relay: 30s unless given)");
  set.Int("catch-up-max", &flags->catch_up_max, kCatchUpMax,
          "Comments a catch-up pass acts on at most, oldest first; the rest wait for the next");
  set.Bool("no-relay", &flags->no_relay, false,
           "Register with no relay and poll Forgejo instead: implies --catch-up");
  command.SetRun([flags](cli::Command& run, const std::vector<std::string>&) {
    if (flags->no_relay) {
      flags->catch_up = true;
      if (!run.flags().Changed("catch-up-interval")) flags->catch_up_interval = kPollInterval;
    }
    util::Error result = RunDispatcher(*flags);
    util::FlushStderrLogger();
    return result;
  });
}

}  // namespace dispatcher
