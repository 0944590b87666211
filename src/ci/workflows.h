// The repository's Actions workflows: listing the workflow directory and
// firing a workflow_dispatch event.
#pragma once

#include <string>
#include <vector>

#include "forgejo/client.h"
#include "util/error.h"
#include "util/json_read.h"

namespace ci {

// One entry of the ".forgejo/workflows" directory listing.
struct workflowFile {
  std::string Name{};  // "name": the file name
  std::string Path{};  // "path": its path within the repository
};

util::Error ReadJson(const util::JsonValue& json, workflowFile& file);

// Every entry of the repository's ".forgejo/workflows" directory, in the
// server's order, subdirectories and files of any kind included.
util::Result<std::vector<workflowFile>> listWorkflows(const forgejo::forgejoClient& client);

// Triggers a workflow_dispatch of `workflow_file` (used in the URL as
// given) on `ref`. A status below 400 is success and its body is not read;
// any other fails with "HTTP <status>: <body>", the body as received.
util::Error dispatchWorkflow(const forgejo::forgejoClient& client, const std::string& workflow_file,
                             const std::string& ref);

}  // namespace ci
