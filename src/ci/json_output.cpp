/*
 * Builds each JSON document from the inside out: every run, task or workflow file becomes an
 * object, Array joins the objects, and the outer object takes the array as a raw member. Raw is
 * for text that is already JSON, such as arrays, times and null, while plain text goes through
 * String. Each finished document ends with a line feed.
 */
#include "ci/json_output.h"

#include <optional>

#include "util/json_writer.h"
#include "util/timestamp.h"

namespace ci {
namespace {

// A server time written back in RFC 3339 (its zone kept); null when the
// server sent none or something else.
std::string TimeJson(const std::string& text) {
  // The result is a complete JSON value, either a quoted string or a bare null, so callers have to
  // add it with Raw; String would turn null into text.
  const std::optional<util::Timestamp> time = util::ParseRFC3339(text);
  if (!time) return "null";
  std::string json;
  util::AppendJsonString(json, util::FormatRFC3339(*time));
  return json;
}

std::string Array(const std::vector<std::string>& items) {
  std::string json = "[";
  // Items must be encoded already, since nothing is quoted here: "1" and "2" give [1,2], and no
  // items give [].
  for (std::size_t i = 0; i < items.size(); ++i) json += (i ? "," : "") + items[i];
  return json + "]";
}

std::string RunJson(const workflowRun& run) {
  util::JsonObjectWriter json;
  // Such a run has no run id or status from the server, so both become null instead of passing on
  // whatever the fields hold.
  if (run.FromTasks) {
    json.Raw("id", "null");
  } else {
    json.Int("id", run.ID);
  }
  json.Int("run_number", run.IndexInRepo);
  if (run.FromTasks) {
    json.Raw("status", "null");
  } else {
    json.String("status", run.Status);
  }
  json.String("event", run.Event)
      .String("branch", run.PrettyRef)
      .String("title", run.Title)
      .String("workflow", run.WorkflowID)
      .Raw("created", TimeJson(run.Created))
      .String("url", run.HTMLURL);
  return json.Finish();
}

std::string TaskJson(const ciTask& task) {
  return util::JsonObjectWriter()
      .Int("id", task.ID)
      .String("name", task.Name)
      .Int("run_number", task.RunNumber)
      .String("status", task.Status)
      .String("event", task.Event)
      .String("branch", task.HeadBranch)
      .String("title", task.DisplayTitle)
      .String("workflow", task.WorkflowID)
      .Raw("created", TimeJson(task.CreatedAt))
      .Raw("started", TimeJson(task.StartedAt))
      .Finish();
}

}  // namespace

std::string RunsJson(const std::string& branch, int64_t pr, const runListing& listing) {
  std::vector<std::string> runs;
  for (const workflowRun& run : listing.runs) runs.push_back(RunJson(run));
  return util::JsonObjectWriter()
             .String("branch", branch)
             .Int("pr", pr)
             .Raw("runs", Array(runs))
             .Finish() +
         "\n";
}

std::string TasksJson(int64_t run_number, const std::vector<ciTask>& tasks) {
  std::vector<std::string> items;
  for (const ciTask& task : tasks) items.push_back(TaskJson(task));
  return util::JsonObjectWriter()
             .Int("run_number", run_number)
             .Raw("tasks", Array(items))
             .Finish() +
         "\n";
}

std::string WorkflowsJson(const workflowListing& listing) {
  std::vector<std::string> items;
  for (const workflowFile& file : listing.files) {
    items.push_back(util::JsonObjectWriter().String("name", file.Name).String("path", file.Path).Finish());
  }
  return util::JsonObjectWriter()
             .String("directory", listing.directory)
             .Raw("workflows", Array(items))
             .Finish() +
         "\n";
}

}  // namespace ci
