#include "ci/workflows.h"

#include "util/json_writer.h"

namespace ci {

util::Error ReadJson(const util::JsonValue& json, workflowFile& file) {
  return util::JsonObjectReader(json).Field("name", file.Name).Field("path", file.Path).Read();
}

util::Result<std::vector<workflowFile>> listWorkflows(const forgejo::forgejoClient& client) {
  std::vector<workflowFile> files;
  if (util::Error failed =
          client.get("repos/" + client.repo + "/contents/.forgejo/workflows", files)) {
    return failed;
  }
  return files;
}

util::Error dispatchWorkflow(const forgejo::forgejoClient& client, const std::string& workflow_file,
                             const std::string& ref) {
  const std::string url = "https://" + client.host + "/api/v1/repos/" + client.repo +
                          "/actions/workflows/" + workflow_file + "/dispatches";
  util::Result<net::HttpRequest> request = forgejo::newPostRequest(
      url, client.token, util::JsonObjectWriter().String("ref", ref).Finish());
  if (!request.ok()) return request.error();
  util::Result<net::HttpResponse> reply = client.client.Do(request.value());
  if (!reply.ok()) return reply.error();
  const net::HttpResponse& response = reply.value();
  if (response.status < 400) return util::Error();
  return util::Error("HTTP " + std::to_string(response.status) + ": " + response.body);
}

}  // namespace ci
