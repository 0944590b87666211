// `agent wakeup`: settles the slot's identity, registers with the relay,
// serves the slot's inbox until SIGINT or SIGTERM, then deregisters and
// hands the slot back to the dispatcher.
#include <cstdio>
#include <memory>

#include "agent/wakeup_session.h"
#include "commands/agent_commands.h"
#include "commands/relay_flags.h"
#include "forgejo/default_host.h"
#include "util/logger.h"

namespace commands {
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

// Takes the session through its steps in order and stops at the first error. The session is a
// local, so its destructor runs on the early returns too, but Leave and End are reached only when
// serving ended without an error.
util::Error RunWakeup(agent::WakeupOptions options, std::FILE* err) {
  agent::WakeupSession session(std::move(options), err);
  if (util::Error invalid = session.CheckOptions()) return invalid;
  // Has to come before the log is opened and the port is bound, because both defaults follow from
  // the slot. In a worktree named orvane-slot-2 the slot is slot-2, the port 20000 and the log
  // /tmp/wakeup-slot-2.log.
  session.SettleSlot();
  if (util::Error failed = session.OpenLog()) return failed;
  if (util::Error failed = session.FindLanAddress()) return failed;
  // The listener is up before the relay is told about it, so an event forwarded right after
  // registration finds an open port. If the port cannot be bound, no registration is made.
  if (util::Error failed = session.Listen()) return failed;
  if (util::Error failed = session.Register()) return failed;
  if (util::Error failed = session.ServeUntilSignal()) return failed;
  session.Leave();
  session.End();
  return util::Error();
}

}  // namespace

void AddWakeupCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "wakeup",
      .short_help =
          "Start a local wakeup listener, register with the relay, and deregister on exit",
      .long_help = kWakeupHelp,
  });
  auto flags = std::make_shared<agent::WakeupOptions>();
  AddRelayFlags(command, flags->relay);
  cli::FlagSet& set = command.flags();
  // The default is the port of slot-1. It is also what the field holds when the flag is absent, so
  // the value alone cannot say whether the user chose it; port_given below does.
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
    // Works on a copy, which is then moved into the session. The parsed flags shared with the
    // command stay intact.
    agent::WakeupOptions options = *flags;
    // Records which values the user typed, so that detection need not override them. In the slot-2
    // worktree, --port 19999 sets port_given; without the flag the port field also holds 19999,
    // but port_given is false and 20000 can be used.
    options.slot_given = self.flags().Changed("slot");
    options.port_given = self.flags().Changed("port");
    options.log_file_given = self.flags().Changed("log-file");
    util::Error result = RunWakeup(std::move(options), self.Err());
    // By now the session has been destroyed inside RunWakeup, so log lines written during its
    // teardown are flushed as well, whether the run succeeded or failed.
    util::FlushStderrLogger();
    return result;
  });
}

}  // namespace commands
