// Relay events arriving on /wakeup.
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/event_json.h"

namespace dispatcher {

net::ServerResponse Dispatcher::HandleWakeup(const net::ServerRequest& request) {
  if (request.method != "POST") return net::TextReply(405, "method not allowed");
  const std::string_view body = std::string_view(request.body).substr(0, kMaxEventBytes);
  const util::Result<wakeupEvent> decoded = decodeWakeupEvent(body);
  if (!decoded.ok()) return net::TextReply(400, "invalid JSON");
  const wakeupEvent& evt = decoded.value();

  // The relay's request waits for the whole action, so a reply means the
  // event was handled, not merely received.
  if (evt.Event == "issue_comment") {
    handleIssueComment(evt);
  } else if (evt.Event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.Event == "action_run") {
    logf("dispatcher: action_run event repo=%s branch=%s status=%s (no action)", evt.Repo,
         evt.Branch, evt.Status);
  } else {
    logf("dispatcher: ignoring event type %q", evt.Event);
  }
  return {};
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) {
  const claudeCommand command = parseClaudeCommand(evt.Comment);
  if (!command.found) return;
  if (command.stop) {
    stopSlotForIssue(evt.Repo, evt.Issue);
    // Acknowledged even when no slot held the issue, so the person asking
    // sees the request was read.
    comment(evt.Repo, evt.Issue, "Stopping work on this issue.",
            "dispatcher: post stop-ack comment failed: %v");
    return;
  }
  dispatchIssue(evt, command.intent.empty() ? kNoInstructions : command.intent);
}

}  // namespace dispatcher
