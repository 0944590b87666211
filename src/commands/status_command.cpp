// `dispatcher status`: the slots and the queue of a running dispatcher,
// from its /slots and /queue.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "commands/dispatcher_commands.h"
#include "dispatcher/status_tables.h"
#include "net/http_client.h"
#include "util/control_escape.h"
#include "util/format.h"
#include "util/json_read.h"
#include "util/terminal_width.h"
#include "util/text_columns.h"
#include "util/utf8.h"

namespace commands {
namespace {

constexpr char kStatusHelp[] =
    R"(Shows what a running dispatcher is doing, from its /slots and /queue: one
table of the slots (NAME, STATUS, ISSUE, REPO, SINCE: how long the slot has
worked on its issue, UP: whether its last identity check passed, "-" before
the first) and one of the queued requests, oldest first (POSITION, ISSUE,
USER, WAITING, INTENT, the intent cut to the terminal's width).

--json prints the same as one JSON document:
  {"slots":[{"name","url","status","issue","repo","assigned_at","busy_seconds","up"}],
   "queue":[{"position","repo","issue","user","intent","queued_at","waiting_seconds"}]}
with null for what is not known (the issue of a free slot, a slot never
checked).

Examples:
  orvane dispatcher status
  orvane dispatcher status --dispatcher-url http://127.0.0.1:18081 --json)";

// The dispatcher answers from its lock alone; a wait longer than this means
// it is not answering.
constexpr std::chrono::seconds kStatusTimeout{10};

struct StatusFlags {
  std::string dispatcher_url;
  bool json = false;
};

// The members of a /slots entry that the tables show.
struct listedConfig {
  std::string Name;
  std::string URL;
};
// "up", which the dispatcher leaves out before a slot's first check.
struct identityCheck {
  // Has three states: unset before the first check, then true or false for the last result. A
  // plain bool would show an unchecked slot as a failed one.
  std::optional<bool> passed;
};
// The initialisers give the number and the time a defined value even if decoding does not write
// them, as may happen for a slot that has no issue.
struct listedSlot {
  listedConfig Config;
  std::string Status;
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  util::Timestamp AssignedAt{};
  identityCheck Up;
};
// Keyed by slot name. The map iterates in string order, not numeric order, so slot-10 comes before
// slot-2 in the output.
struct slotsReply {
  std::map<std::string, listedSlot> Slots;
};
struct listedEvent {
  std::string Repo;
  int64_t Issue = 0;
  std::string User;
};
// One element of the /queue reply, which is a bare JSON array, unlike /slots, whose entries sit
// under a "slots" key. That is why RunStatus decodes the queue straight into a vector.
struct listedRequest {
  listedEvent Evt;
  std::string Intent;
  util::Timestamp QueuedAt{};
};

// A null leaves the result unset, the same as a missing key. The value is read into a local first,
// so a failed read leaves `up` as it was. Wrapping the optional in a type of its own is what lets
// this overload handle the null.
util::Error ReadJson(const util::JsonValue& json, identityCheck& up) {
  if (json.is_null()) return util::Error();
  bool passed = false;
  if (util::Error failed = util::ReadJson(json, passed)) return failed;
  up.passed = passed;
  return util::Error();
}
util::Error ReadJson(const util::JsonValue& json, listedConfig& config) {
  return util::JsonObjectReader(json).Field("Name", config.Name).Field("URL", config.URL).Read();
}
// The keys are the dispatcher's own spelling, which mixes "Config" with names such as
// "assigned_issue". Members of the struct can be renamed freely, but a key may change only
// together with the reply.
util::Error ReadJson(const util::JsonValue& json, listedSlot& slot) {
  return util::JsonObjectReader(json)
      .Field("Config", slot.Config)
      .Field("status", slot.Status)
      .Field("assigned_issue", slot.AssignedIssue)
      .Field("assigned_repo", slot.AssignedRepo)
      .Field("assigned_at", slot.AssignedAt)
      .Field("up", slot.Up)
      .Read();
}
util::Error ReadJson(const util::JsonValue& json, slotsReply& reply) {
  return util::JsonObjectReader(json).Field("slots", reply.Slots).Read();
}
util::Error ReadJson(const util::JsonValue& json, listedEvent& evt) {
  return util::JsonObjectReader(json)
      .Field("repo", evt.Repo)
      .Field("issue", evt.Issue)
      .Field("user", evt.User)
      .Read();
}
util::Error ReadJson(const util::JsonValue& json, listedRequest& request) {
  return util::JsonObjectReader(json)
      .Field("evt", request.Evt)
      .Field("intent", request.Intent)
      .Field("queued_at", request.QueuedAt)
      .Read();
}

// GETs base + path and decodes its JSON body into `out`.
template <typename T>
util::Error Fetch(net::HttpClient& client, const std::string& base, const std::string& path,
                  T& out) {
  // The details: when each slot last passed its check, when each request
  // was queued.
  const std::string url = base + path + "?details=1";
  // A failed result means that no usable response arrived, for example on a refused connection or
  // a timeout. A response with an error status still counts as a result and is dealt with by the
  // status check below.
  util::Result<net::HttpResponse> reply = client.Do({.method = "GET", .url = url});
  if (!reply.ok()) {
    return util::Error(util::Format("no dispatcher answering at %s (is `orvane dispatcher run` "
                                    "running there?): %s",
                                    base, reply.error().message()));
  }
  // Anything but 200 is an error, even another success code, because only a 200 is expected to
  // carry the document that `out` is decoded from. The body is quoted in the message, since it may
  // say what went wrong.
  if (reply.value().status != 200) {
    return util::Error(util::Format("%s: dispatcher returned HTTP %d: %s", path,
                                    reply.value().status,
                                    util::CapQuotedBody(util::TrimSpace(reply.value().body))));
  }
  if (util::Error failed = util::DecodeJson(reply.value().body, out)) {
    return util::Wrap("reading the dispatcher's " + path, failed);
  }
  return util::Error();
}

// Fetches both lists before it prints, so a failure on /queue gives an error and no half-finished
// output. One client, with one timeout setting, serves both requests.
util::Error RunStatus(cli::Command& self, const StatusFlags& flags) {
  net::HttpClient client({.timeout = kStatusTimeout});
  slotsReply slots;
  if (util::Error failed = Fetch(client, flags.dispatcher_url, "/slots", slots)) return failed;
  std::vector<listedRequest> queue;
  if (util::Error failed = Fetch(client, flags.dispatcher_url, "/queue", queue)) return failed;

  // Both replies are copied into this one structure, so the tables and the JSON document are made
  // from the same data, and the wire format stays known to this file alone.
  dispatcher::dispatcherStatus status;
  // /slots lists them by name, as the dispatcher sorts them.
  for (const auto& [name, slot] : slots.Slots) {
    status.slots.push_back({.name = name,
                            .url = slot.Config.URL,
                            .status = slot.Status,
                            .issue = slot.AssignedIssue,
                            .repo = slot.AssignedRepo,
                            .assignedAt = slot.AssignedAt,
                            .up = slot.Up.passed});
  }
  // Keeps the order of the reply. No position is copied, so the order of this vector is what tells
  // which request is next.
  for (const listedRequest& request : queue) {
    status.queue.push_back({.repo = request.Evt.Repo,
                            .issue = request.Evt.Issue,
                            .user = request.Evt.User,
                            .intent = request.Intent,
                            .queuedAt = request.QueuedAt});
  }
  // Read once, after both replies are in, so the ages of slots and requests in one output are
  // measured against the same moment.
  const util::Timestamp now = util::Timestamp::Now();
  // The terminal width goes to the tables alone, where the intent is cut to fit. The JSON form
  // does not depend on the terminal it is printed to.
  if (flags.json) {
    util::WriteText(self.Out(), dispatcher::statusJson(status, now));
  } else {
    dispatcher::printStatus(self.Out(), status, now, util::TerminalWidth(self.Out()));
  }
  return util::Error();
}

}  // namespace

void AddStatusCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "status",
      .short_help = "Show the slots and the queue of a running dispatcher",
      .long_help = kStatusHelp,
  });
  auto flags = std::make_shared<StatusFlags>();
  cli::FlagSet& set = command.flags();
  // The port matches the default --port of `dispatcher run`, so the two commands find each other
  // without flags. Change both defaults together.
  set.String("dispatcher-url", &flags->dispatcher_url, "http://127.0.0.1:18081",
             "dispatcher base URL");
  set.Bool("json", &flags->json, false, "print one JSON document instead of the tables");
  command.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunStatus(self, *flags);
  });
}

}  // namespace commands
