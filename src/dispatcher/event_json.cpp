/*
 * Turns relay events and queued work into JSON text and back. The writers leave out members that
 * hold their empty or zero value, and the readers fill the same structs by member name, so a name
 * changed on one side must change on the other.
 */
#include "dispatcher/event_json.h"

#include "util/json_writer.h"

namespace dispatcher {

std::string encodeWakeupEvent(const wakeupEvent& event) {
  util::JsonObjectWriter out;
  out.String("event", event.Event).String("repo", event.Repo);
  // Zero stands for no issue: an action_run event for branch main may come out as
  // {"event":"action_run","repo":"a/b","branch":"main","status":"success"}.
  if (event.Issue != 0) out.Int("issue", event.Issue);
  if (!event.Title.empty()) out.String("title", event.Title);
  if (!event.User.empty()) out.String("user", event.User);
  if (!event.Comment.empty()) out.String("comment", event.Comment);
  if (!event.Branch.empty()) out.String("branch", event.Branch);
  if (!event.Status.empty()) out.String("status", event.Status);
  if (event.CommentID != 0) out.Int("comment_id", event.CommentID);
  return out.Finish();
}

std::string encodeQueuedWork(const queuedWork& work) {
  util::JsonObjectWriter out;
  // The event is already JSON text, so it goes in raw; written as a string it would be quoted and
  // escaped.
  out.Raw("evt", encodeWakeupEvent(work.Evt)).String("intent", work.Intent);
  if (!work.QueuedAt.IsZero()) out.String("queued_at", util::FormatRFC3339(work.QueuedAt));
  if (work.Reclaims != 0) out.Int("reclaims", work.Reclaims);
  return out.Finish();
}

util::Error ReadJson(const util::JsonValue& json, wakeupEvent& event) {
  return util::JsonObjectReader(json)
      .Field("event", event.Event)
      .Field("repo", event.Repo)
      .Field("issue", event.Issue)
      .Field("title", event.Title)
      .Field("user", event.User)
      .Field("comment", event.Comment)
      .Field("branch", event.Branch)
      .Field("status", event.Status)
      .Field("comment_id", event.CommentID)
      .Read();
}

util::Error ReadJson(const util::JsonValue& json, queuedWork& work) {
  return util::JsonObjectReader(json)
      .Field("evt", work.Evt)
      .Field("intent", work.Intent)
      .Field("queued_at", work.QueuedAt)
      .Field("reclaims", work.Reclaims)
      .Read();
}

util::Result<wakeupEvent> decodeWakeupEvent(std::string_view text) {
  // Starts from a fresh event and returns it only if the decoding succeeds, so a partly filled one
  // does not reach the caller.
  wakeupEvent event;
  if (util::Error failed = util::DecodeJson(text, event)) return failed;
  return event;
}

}  // namespace dispatcher
