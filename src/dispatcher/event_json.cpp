#include "dispatcher/event_json.h"

#include "dispatcher/json_fields.h"
#include "util/json_writer.h"

namespace dispatcher {

std::string encodeWakeupEvent(const wakeupEvent& event) {
  util::JsonObjectWriter out;
  out.String("event", event.Event).String("repo", event.Repo);
  if (event.Issue != 0) out.Int("issue", event.Issue);
  if (!event.Title.empty()) out.String("title", event.Title);
  if (!event.User.empty()) out.String("user", event.User);
  if (!event.Comment.empty()) out.String("comment", event.Comment);
  if (!event.Branch.empty()) out.String("branch", event.Branch);
  if (!event.Status.empty()) out.String("status", event.Status);
  return out.Finish();
}

std::string encodeQueuedWork(const queuedWork& work) {
  return util::JsonObjectWriter()
      .Raw("evt", encodeWakeupEvent(work.Evt))
      .String("intent", work.Intent)
      .Finish();
}

util::Error readWakeupEvent(const nlohmann::json& value, wakeupEvent& event) {
  return ReadJsonObject(value, {
                                   StringField("event", event.Event),
                                   StringField("repo", event.Repo),
                                   Int64Field("issue", event.Issue),
                                   StringField("title", event.Title),
                                   StringField("user", event.User),
                                   StringField("comment", event.Comment),
                                   StringField("branch", event.Branch),
                                   StringField("status", event.Status),
                               });
}

util::Error readQueuedWork(const nlohmann::json& value, queuedWork& work) {
  return ReadJsonObject(value, {
                                   {"evt", [&work](const nlohmann::json& evt) {
                                      return readWakeupEvent(evt, work.Evt);
                                    }},
                                   StringField("intent", work.Intent),
                               });
}

util::Result<wakeupEvent> decodeWakeupEvent(std::string_view text) {
  util::Result<nlohmann::json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  wakeupEvent event;
  if (util::Error failed = readWakeupEvent(parsed.value(), event)) return failed;
  return event;
}

}  // namespace dispatcher
