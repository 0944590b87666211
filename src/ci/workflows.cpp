/*
 * Talks to Forgejo's API about workflows: one function reads a directory listing, the other posts
 * a dispatch. Both turn a status of 400 or above into an error that quotes the body, except that
 * listWorkflows first takes a 404 as a reason to try the next directory. The ReadJson overloads
 * map reply fields onto the structs being decoded.
 */
#include "ci/workflows.h"

#include "forgejo/url.h"
#include "util/control_escape.h"
#include "util/go_quote.h"
#include "util/json_writer.h"

namespace ci {

util::Error ReadJson(const util::JsonValue& json, workflowFile& file) {
  return util::JsonObjectReader(json).Field("name", file.Name).Field("path", file.Path).Read();
}

util::Error ReadJson(const util::JsonValue& json, dispatchedRun& run) {
  return util::JsonObjectReader(json).Field("id", run.ID).Field("run_number", run.RunNumber).Read();
}

util::Result<workflowListing> listWorkflows(const forgejo::forgejoClient& client) {
  std::string first_missing;
  for (const char* directory : kWorkflowDirs) {
    util::Result<net::HttpResponse> reply =
        client.fetch("repos/" + client.repo + "/contents/" + directory);
    if (!reply.ok()) return reply.error();
    const net::HttpResponse& response = reply.value();
    if (response.status == 404) {
      // Keeps the answer for the directory Forgejo prefers, which the final error quotes.
      if (first_missing.empty()) first_missing = util::CapQuotedBody(response.body);
      continue;
    }
    // Moving on here could list a directory that Forgejo does not run, because a preferred one may
    // exist behind the failed request.
    if (response.status >= 400) {
      return util::Error("HTTP " + std::to_string(response.status) + ": " +
                         util::CapQuotedBody(response.body));
    }
    workflowListing listing{directory, {}};
    if (util::Error failed = util::DecodeJson(response.body, listing.files)) return failed;
    return listing;
  }
  // Reached only after a 404 for every directory. The message names the entries by index, so it
  // must grow along with kWorkflowDirs.
  return util::Error("no workflow directory (" + std::string(kWorkflowDirs[0]) + ", " +
                     kWorkflowDirs[1] + ", " + kWorkflowDirs[2] + "): HTTP 404: " + first_missing);
}

util::Result<std::optional<dispatchedRun>> dispatchWorkflow(const forgejo::forgejoClient& client,
                                                            const std::string& workflow_file,
                                                            const std::string& ref,
                                                            bool want_run_info) {
  // The file name is escaped so that a slash in it cannot add path segments; the repo goes in as
  // it is, because its slash separates owner and name.
  const std::string url = "https://" + client.host + "/api/v1/repos/" + client.repo +
                          "/actions/workflows/" + forgejo::PathSegmentEscape(workflow_file) +
                          "/dispatches";
  util::JsonObjectWriter body;
  body.String("ref", ref);
  if (want_run_info) body.Bool("return_run_info", true);
  util::Result<net::HttpRequest> request =
      forgejo::newPostRequest(url, client.token, body.Finish());
  if (!request.ok()) return request.error();
  util::Result<net::HttpResponse> reply = client.client.Do(request.value());
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  if (response.status >= 400) {
    const std::string raw =
        "HTTP " + std::to_string(response.status) + ": " + util::CapQuotedBody(response.body);
    // Forgejo's own answers here say little: a missing file or ref is a 500
    // with an empty message for most users.
    if (response.status == 403) {
      return util::Error("the token may not run workflows of this repository: " + raw);
    }
    if (response.status == 500) {
      return util::Error("the server failed; Forgejo answers so when " + workflow_file +
                         " or ref " + util::Quote(ref) + " does not exist: " + raw);
    }
    return util::Error(raw);
  }
  std::optional<dispatchedRun> run;
  // The run is a courtesy on top of a dispatch that has happened: a body
  // that cannot be read leaves it out rather than failing the dispatch.
  if (response.status == 201 && !response.body.empty()) {
    dispatchedRun started;
    // DecodeJson returns an error that tests true on failure. RunNumber starts at 0, so the second
    // test drops a decoded body that gave no usable number.
    if (!util::DecodeJson(response.body, started) && started.RunNumber > 0) run = started;
  }
  return run;
}

}  // namespace ci
