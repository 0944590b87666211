// Relay events arriving on /wakeup. Each is decoded and its command parsed
// once, by the screening that answers most of them on the I/O thread; the
// handler takes what the screening made of it.
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event_json.h"
#include "forgejo/repo_name.h"

namespace dispatcher {

struct Dispatcher::screenedEvent {
  wakeupEvent evt{};
  claudeCommand command{};  // of an issue comment
  bool validRepo = true;
  bool recovered = false;  // found by the catch-up, not delivered
};

namespace {

// The events whose repository goes into requests made with the token.
bool namesRepo(const wakeupEvent& evt) {
  return evt.Event == "issue_comment" || evt.Event == "pull_request_closed";
}

// Forgejo logins are unique without regard to letter case.
bool SameLogin(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<net::ServerResponse> Dispatcher::ScreenWakeup(const net::ServerRequest& request) {
  request.screened.reset();
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  util::Result<wakeupEvent> decoded =
      decodeWakeupEvent(std::string_view(request.body).substr(0, kMaxEventBytes));
  if (!decoded.ok()) return net::TextReply(400, "invalid JSON");
  return ScreenEvent(std::move(decoded.value()), request);
}

std::optional<net::ServerResponse> Dispatcher::ScreenEvent(wakeupEvent event,
                                                           const net::ServerRequest& request) {
  request.screened.reset();
  metrics_.EventArrived();
  screenedEvent screened{.evt = std::move(event)};
  const wakeupEvent& evt = screened.evt;
  screened.validRepo = !namesRepo(evt) || forgejo::ValidRepoName(evt.Repo);
  if (evt.Event == "issue_comment") screened.command = parseClaudeCommand(evt.Comment);
  const bool touchesSlots =
      screened.validRepo && (evt.Event == "pull_request_closed" ||
                             (evt.Event == "issue_comment" && screened.command.found));
  if (touchesSlots) {
    request.screened = std::move(screened);
    return std::nullopt;
  }
  routeEvent(screened);
  return net::ServerResponse();
}

net::ServerResponse Dispatcher::HandleWakeup(const net::ServerRequest& request) {
  if (!request.screened.has_value()) {
    if (std::optional<net::ServerResponse> answer = ScreenWakeup(request)) return *answer;
  }
  return HandleScreened(request);
}

net::ServerResponse Dispatcher::HandleScreened(const net::ServerRequest& request) {
  // The relay's request waits for the whole action, so a reply means the
  // event was handled, not merely received.
  const screenedEvent screened = std::any_cast<screenedEvent>(std::move(request.screened));
  request.screened.reset();
  routeEvent(screened);
  return net::ServerResponse();
}

void Dispatcher::routeEvent(const screenedEvent& screened) {
  const wakeupEvent& evt = screened.evt;
  // Refused before anything else looks at it: a name such as
  // "a/b/../../admin" would steer a request made with the token.
  if (!screened.validRepo) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kInvalidRepo);
    logf("dispatcher: ignoring %s event with invalid repo=%q", evt.Event, evt.Repo);
    return;
  }
  if (evt.Event == "issue_comment") {
    handleIssueComment(screened);
  } else if (evt.Event == "pull_request_closed") {
    // Closing comes from Forgejo itself, so no user is checked; another
    // repository's events are still none of this dispatcher's business.
    if (access_.enabled() && evt.Repo != repo_) {
      metrics_.CountRefusedEvent(evt.Event, Refusal::kAccess);
      logf("dispatcher: ignoring pull_request_closed for repo=%q (not %q)", evt.Repo, repo_);
      return;
    }
    handlePullRequestClosed(evt);
  } else if (evt.Event == "action_run") {
    metrics_.CountEvent(evt.Event, EventOutcome::kIgnored);
    logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", evt.Repo,
         evt.Branch, evt.Status);
  } else {
    metrics_.CountEvent(evt.Event, EventOutcome::kIgnored);
    logf("dispatcher: ignoring event type %q", evt.Event);
  }
}

void Dispatcher::countBusy(const net::ServerRequest& request) {
  if (const auto* screened = std::any_cast<screenedEvent>(&request.screened)) {
    metrics_.CountRefusedEvent(screened->evt.Event, Refusal::kBusy);
  } else {
    metrics_.CountRefusal(Refusal::kBusy);
  }
}

bool Dispatcher::isOwnComment(const wakeupEvent& evt) {
  return posted_.Contains(PostedKey(evt.Repo, evt.Issue, evt.Comment)) ||
         (!ownUser_.empty() && SameLogin(evt.User, ownUser_));
}

bool Dispatcher::admitComment(const wakeupEvent& evt, bool found, bool recovered) {
  // Our acknowledgements quote the request, "/claude" and all, and come
  // back through the relay like any comment.
  if (posted_.Contains(PostedKey(evt.Repo, evt.Issue, evt.Comment))) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kOwnComment);
    logf("dispatcher: ignoring own comment on issue=%d repo=%q", evt.Issue, evt.Repo);
    return false;
  }
  if (!found) {
    metrics_.CountEvent(evt.Event, EventOutcome::kIgnored);
    return false;
  }
  // Whatever the token's account writes is ours, also what the memory
  // above lost or never saw; under --allow-writers that account, an admin,
  // would pass every check.
  if (!ownUser_.empty() && SameLogin(evt.User, ownUser_)) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kOwnComment);
    logf("dispatcher: ignoring /claude from own user=%q on issue=%d repo=%q", evt.User, evt.Issue,
         evt.Repo);
    return false;
  }
  if (const std::string refusal = access_.Refusal(evt); !refusal.empty()) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kAccess);
    logf("dispatcher: refused /claude from user=%q on issue=%d repo=%q: %s", evt.User, evt.Issue,
         evt.Repo, refusal);
    return false;
  }
  // Duplicates last, so that only comments acted on are remembered. A
  // catch-up pass may have found the comment before the relay or a webhook
  // brought it (only comments of the repository it reads can be among its
  // finds); that is asked first, because a pass that has claimed the comment
  // may still be about to act on it and must not find it remembered.
  if ((!recovered && catchUp_ != nullptr && evt.Repo == repo_ && !catchUp_->ClaimDelivery(evt)) ||
      !handled_.Admit(evt)) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kDuplicate);
    logf("dispatcher: ignoring duplicate comment from user=%q on issue=%d repo=%q", evt.User,
         evt.Issue, evt.Repo);
    return false;
  }
  return true;
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) {
  screenedEvent screened{.evt = evt, .command = parseClaudeCommand(evt.Comment)};
  screened.validRepo = forgejo::ValidRepoName(evt.Repo);
  if (!screened.validRepo) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kInvalidRepo);
    logf("dispatcher: ignoring %s event with invalid repo=%q", evt.Event, evt.Repo);
    return;
  }
  handleIssueComment(screened);
}

bool Dispatcher::handleRecoveredComment(const wakeupEvent& evt) {
  screenedEvent screened{.evt = evt, .command = parseClaudeCommand(evt.Comment), .recovered = true};
  screened.validRepo = forgejo::ValidRepoName(evt.Repo);
  if (!screened.validRepo) {
    metrics_.CountRefusedEvent(evt.Event, Refusal::kInvalidRepo);
    logf("dispatcher: ignoring %s event with invalid repo=%q", evt.Event, evt.Repo);
    return false;
  }
  return handleIssueComment(screened);
}

bool Dispatcher::handleIssueComment(const screenedEvent& screened) {
  const wakeupEvent& evt = screened.evt;
  const claudeCommand& command = screened.command;
  if (!admitComment(evt, command.found, screened.recovered)) return false;
  if (!command.stop) {
    dispatchIssue(evt, command.intent.empty() ? kNoInstructions : command.intent);
    return true;
  }
  const StopOutcome stopped = stopSlotForIssue(evt.Repo, evt.Issue);
  metrics_.CountEvent(evt.Event, stopped.stopped || stopped.dequeued > 0 ? EventOutcome::kStopped
                                                                          : EventOutcome::kIgnored);
  // Says what was done, so the person asking sees the request was read.
  const char* said = "Nothing to stop on this issue.";
  if (stopped.stopped) {
    said = "Stopping work on this issue.";
  } else if (stopped.dequeued > 0) {
    said = "Removed your queued request.";
  }
  comment(evt.Repo, evt.Issue, said, "dispatcher: post stop-ack comment failed: %v");
  return true;
}

}  // namespace dispatcher
