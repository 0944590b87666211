// The endpoints for agents and the operator on this machine: releasing a
// slot, listing the slots and the queue, and broadcasting to every slot.
#include "dispatcher/broadcast_message.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event_json.h"
#include "dispatcher/state_file.h"
#include "util/json_writer.h"

namespace dispatcher {
namespace {

// Releasing slots and reading the queue are for the agents and the operator
// on this machine, never for another host on the network.
net::ServerResponse Forbidden() { return net::TextReply(403, "forbidden"); }

// Blocking handlers each hold a thread; beyond this many at once a caller
// is asked to come back instead. /wakeup handlers, which wait for slots and
// Forgejo, count apart from the operator's, which only take the lock for a
// moment, so that events piling up behind a hung slot never stop an agent's
// release or a listing.
constexpr int kMaxWakeupHandlers = 64;
constexpr int kMaxOperatorHandlers = 64;

net::ServerResponse Busy() {
  net::ServerResponse response = net::TextReply(503, "busy");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// `handler`, answered 503 while `running` already counts `cap` of them;
// `refused` hears of each request so answered.
net::Handler Counted(net::Handler handler, std::atomic<int>& running, int cap,
                     std::function<void(const net::ServerRequest&)> refused) {
  return [handler = std::move(handler), &running, cap,
          refused = std::move(refused)](const net::ServerRequest& request) {
    if (running.fetch_add(1) >= cap) {
      running.fetch_sub(1);
      refused(request);
      return Busy();
    }
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{running};
    return handler(request);
  };
}

// An issue number that may be left out.
struct givenIssue {
  int64_t number = 0;
  bool given = false;
};

util::Error ReadJson(const util::JsonValue& json, givenIssue& issue) {
  if (json.is_null()) return util::Error();
  issue.given = true;
  return util::ReadJson(json, issue.number);
}

struct slotFreeRequest {
  std::string Slot;
  givenIssue Issue;
  std::string Repo;
};

util::Error ReadJson(const util::JsonValue& json, slotFreeRequest& request) {
  return util::JsonObjectReader(json)
      .Field("slot", request.Slot)
      .Field("issue", request.Issue)
      .Field("repo", request.Repo)
      .Read();
}

// `up`: whether the slot's last identity check passed; left out before the
// first.
std::string encodeSlotRecord(const slotState& slot, std::optional<bool> up) {
  util::JsonObjectWriter out;
  out.Raw("Config", util::JsonObjectWriter()
                        .String("Name", slot.Config.Name)
                        .String("URL", slot.Config.URL)
                        .Finish());
  writeSlotStatus(out, persistSlot(slot));
  if (up) out.Bool("up", *up);
  return out.Finish();
}

// Whether the query asks for the listing's details ("details=1"): when a
// slot last passed its identity check and when each request was queued.
// Without it the listings keep the exact form their callers read today.
bool WantsDetails(const net::ServerRequest& request) {
  const std::size_t query = request.target.find('?');
  if (query == std::string::npos) return false;
  std::string_view rest = std::string_view(request.target).substr(query + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    if (rest.substr(0, end) == "details=1") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

net::ServerResponse Dispatcher::HandleSlotFree(const net::ServerRequest& request) {
  if (!request.from_loopback) return Forbidden();
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  slotFreeRequest release;
  if (util::DecodeFirstJson(request.body, release) || release.Slot.empty()) {
    return net::TextReply(400, "slot is required");
  }
  const std::optional<int64_t> issue =
      release.Issue.given ? std::optional<int64_t>(release.Issue.number) : std::nullopt;
  const ReleaseOutcome released =
      releaseSlot(release.Slot, issue, release.Repo.empty() ? repo_ : release.Repo);
  switch (released.kind) {
    case ReleaseOutcome::kUnknownSlot:
      return net::TextReply(404, "unknown slot");
    case ReleaseOutcome::kOtherIssue:
      return net::TextReply(409, util::Format("slot %s is working on issue %d", release.Slot,
                                              released.workingOn));
    case ReleaseOutcome::kTakenBack:
      return net::TextReply(409, util::Format("slot %s stopped answering; issue %d was taken from it",
                                              release.Slot, *issue));
    case ReleaseOutcome::kAlreadyFree:
      return {};
    case ReleaseOutcome::kFreed:
      break;
  }
  // The freed slot may take queued work at once; the agent need not wait.
  startDrain();
  return {};
}

net::ServerResponse Dispatcher::HandleSlots(const net::ServerRequest& request) {
  if (!request.from_loopback) return Forbidden();
  if (request.method != "GET") return net::TextReply(405, "method not allowed");
  std::vector<slotState> slots;
  std::size_t queue_length = 0;
  {
    util::MutexLock lock(mu_);
    for (std::size_t i = 0; i < configs_.size(); ++i) slots.push_back(listed(i));
    queue_length = ledger_.queueLength();
  }
  const bool details = WantsDetails(request);
  util::JsonObjectWriter table;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    table.Raw(slots[i].Config.Name,
              encodeSlotRecord(slots[i], details ? metrics_.slotUp(i) : std::nullopt));
  }
  return net::JsonReply(util::JsonObjectWriter()
                            .Int("queue_length", static_cast<int64_t>(queue_length))
                            .Raw("slots", table.Finish())
                            .Finish() +
                        "\n");
}

net::ServerResponse Dispatcher::HandleQueue(const net::ServerRequest& request) {
  if (!request.from_loopback) return Forbidden();
  if (request.method != "GET") return net::TextReply(405, "method not allowed");
  const bool details = WantsDetails(request);
  std::string body = "[";
  for (queuedWork& work : SnapshotQueue()) {
    if (body.size() > 1) body += ',';
    if (!details) work.QueuedAt = {};
    body += encodeQueuedWork(work);
  }
  body += "]\n";
  return net::JsonReply(std::move(body));
}

net::ServerResponse Dispatcher::HandleBroadcast(const net::ServerRequest& request) {
  if (!request.from_loopback) return Forbidden();
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  const util::Result<std::string> message =
      broadcastMessage(std::string_view(request.body).substr(0, kMaxEventBytes));
  if (!message.ok()) return net::TextReply(400, "invalid JSON");

  // Configurations never change after start-up, so the posts go out
  // without the lock; it is taken only for the walk's random start.
  std::vector<std::size_t> order;
  {
    util::MutexLock lock(mu_);
    order = walkSlots();
  }
  int64_t sent = 0;
  int64_t failed = 0;
  for (const std::size_t i : order) {
    const SlotConfig& slot = configs_[i];
    if (util::Error error = postToSlot(slot, message.value())) {
      logf("dispatcher: broadcast to slot %s failed: %v", slot.Name, error.message());
      ++failed;
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent=%d failed=%d", sent, failed);
  return net::JsonReply(
      util::JsonObjectWriter().Int("failed", failed).Int("sent", sent).Finish() + "\n");
}

net::Handler Dispatcher::CountedWithEvents(net::Handler handler) {
  return Counted(std::move(handler), wakeupHandlers_, kMaxWakeupHandlers,
                 [this](const net::ServerRequest& request) { countBusy(request); });
}

std::vector<Route> Dispatcher::Router() {
  auto bind = [this](net::ServerResponse (Dispatcher::*handler)(const net::ServerRequest&),
                     std::atomic<int>& running, int cap) {
    return Counted(
        [this, handler](const net::ServerRequest& request) { return (this->*handler)(request); },
        running, cap, [this](const net::ServerRequest& request) { countBusy(request); });
  };
  auto wakeup = [&](auto handler) { return bind(handler, wakeupHandlers_, kMaxWakeupHandlers); };
  auto local = [&](auto handler) { return bind(handler, operatorHandlers_, kMaxOperatorHandlers); };
  return {
      {"/wakeup", wakeup(&Dispatcher::HandleWakeup), net::HandlerKind::kMayBlock,
       [this](const net::ServerRequest& request) { return ScreenWakeup(request); }},
      {"/slot/free", local(&Dispatcher::HandleSlotFree)},
      {"/slots", local(&Dispatcher::HandleSlots)},
      {"/queue", local(&Dispatcher::HandleQueue)},
      {"/metrics", local(&Dispatcher::HandleMetrics)},
      // A broadcast waits for every slot, so it counts with the events.
      {"/broadcast", wakeup(&Dispatcher::HandleBroadcast)},
      // Takes no lock and touches no state, so it never waits.
      {"/healthz", [](const net::ServerRequest&) { return net::ServerResponse(); },
       net::HandlerKind::kQuick},
  };
}

}  // namespace dispatcher
