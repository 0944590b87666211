// `dispatcher run`: builds the dispatcher from its flags, restores its
// state, registers with the relay and serves until SIGINT or SIGTERM.
#include <memory>

#include "commands/dispatcher_commands.h"
#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher_run.h"
#include "relay/relay_flags.h"
#include "util/logger.h"

namespace commands {
namespace {

constexpr char kDispatcherRunHelp[] =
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

// Runs the start-up steps in order on one DispatcherRun and returns the first error, so a later
// step can count on the earlier ones having succeeded. The steps called as plain statements report
// no error here and so cannot stop the start. An empty util::Error tests false and means success.
util::Error RunDispatcher(const dispatcher::RunOptions& options) {
  // Held by a static so that it stays reachable, not leaked, to the end.
  static dispatcher::DispatcherRun* run = nullptr;
  // Nothing in this function deletes the object, not even the early returns below. Its destructor
  // therefore does not run when the function returns, and work that a step has started can go on
  // using it.
  run = new dispatcher::DispatcherRun(options);
  if (util::Error invalid = run->CheckOptions()) return invalid;
  if (util::Error failed = run->FindLanAddress()) return failed;
  run->WarnIfOpenToAll();
  run->LearnOwnUser();
  // Listening comes before the state is restored and before the relay hears of this dispatcher, so
  // a failure to listen ends the run with neither of them done.
  if (util::Error failed = run->Listen()) return failed;
  run->BuildService();
  // The saved state has to be in place before catch-up and the relay registration start, since
  // both bring in new requests. If restoring fails, the run ends here and neither source is
  // started.
  if (util::Error failed = run->RestoreState()) return failed;
  run->StartCatchUp();
  if (util::Error failed = run->Register()) return failed;
  run->AddRoutes();
  return run->ServeUntilSignal();
}

}  // namespace

void AddDispatcherRunCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "run",
      .short_help = "Start the dispatcher: register with the relay and route events to slots",
      .long_help = kDispatcherRunHelp,
  });
  // The flag set gets raw pointers into this object and writes to them when the command line is
  // parsed, long after this function has returned. The run function below holds a copy of the
  // shared_ptr, which keeps the pointers valid.
  auto flags = std::make_shared<dispatcher::RunOptions>();
  cli::FlagSet& set = command.flags();
  set.String("repo", &flags->repo, "ambrel/orvane", "Forgejo repo in owner/name form");
  set.String("relay", &flags->relay, relay::kDefaultRelayURL, "Relay base URL");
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
  set.StringArray("metrics-allow", &flags->metrics_allow,
                  "Answer /metrics also to this network or address, e.g. a Prometheus server's "
                  "192.0.2.7 (repeatable; loopback is always allowed, other hosts are refused "
                  "unless listed)");
  set.Duration("duplicate-window", &flags->duplicate_window, dispatcher::kDuplicateWindow,
               "How long a repeated delivery of a handled /claude comment is ignored");
  set.Duration("slot-backoff", &flags->slot_backoff, std::chrono::nanoseconds(0),
               "Skip a slot whose identity check or post failed for this long, doubling up to "
               "10x while it keeps failing (0 = off)");
  // This flag and the two after it write into the nested leases options. A default of zero means
  // off, so a dispatcher started without this flag takes no slot's issue back.
  set.Duration("reclaim-after", &flags->leases.reclaimAfter, std::chrono::nanoseconds(0),
               "Give a busy slot's issue back to the head of the queue once its listener has not "
               "answered as itself for this long (0 = off)");
  set.Int("reclaim-tries", &flags->leases.reclaimTries, 3,
          "Give a request up, with a comment, once it was taken back from this many slots");
  set.Duration("warn-busy-after", &flags->leases.warnBusyAfter, std::chrono::nanoseconds(0),
               "Comment once on the issue of a slot that answers but has been busy this long "
               "(0 = off)");
  set.String("webhook-secret-file", &flags->webhook_secret_file, "",
             "Accept Forgejo's own webhooks at /forgejo, signed with the secret in this file "
             "(your own file, mode 0600 advised; one trailing line end is ignored)");
  set.Bool("catch-up", &flags->catch_up, false,
           "Read the repository's comments from Forgejo at start-up and every "
           "--catch-up-interval, and act on /claude comments the relay did not deliver");
  // The default has to be fixed here, before it is known whether --no-relay was given. The run
  // function replaces it afterwards where polling needs a shorter interval.
  set.Duration("catch-up-interval", &flags->catch_up_interval, dispatcher::kCatchUpInterval,
               "Time between two catch-up passes (with --no-relay: 30s unless given)");
  set.Int("catch-up-max", &flags->catch_up_max, dispatcher::kCatchUpMax,
          "Comments a catch-up pass acts on at most, oldest first; the rest wait for the next");
  set.Bool("no-relay", &flags->no_relay, false,
           "Register with no relay and poll Forgejo instead: implies --catch-up");
  command.SetRun([flags](cli::Command& run, const std::vector<std::string>&) {
    // Settled before RunDispatcher, so that its option check and its later steps see the final
    // values. It also overrides an explicit --catch-up=false, because without a relay, polling is
    // what brings the comments in.
    if (flags->no_relay) {
      flags->catch_up = true;
      // Asks whether the flag was given instead of comparing values, since a user may type the
      // default on purpose. With --no-relay alone the interval becomes kPollInterval; with
      // --no-relay --catch-up-interval 5m it stays at five minutes.
      if (!run.flags().Changed("catch-up-interval")) {
        flags->catch_up_interval = dispatcher::kPollInterval;
      }
    }
    // The result is kept in a variable so that the logger is flushed after a failed run as well as
    // a normal one; returning the call directly would skip the flush.
    util::Error result = RunDispatcher(*flags);
    util::FlushStderrLogger();
    return result;
  });
}

}  // namespace commands
