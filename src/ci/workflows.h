// The repository's Actions workflows: listing the workflow directory that
// Forgejo reads and firing a workflow_dispatch event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forgejo/client.h"
#include "forgejo/version.h"
#include "util/error.h"
#include "util/json_read.h"

namespace ci {

// One entry of a workflow directory listing.
struct workflowFile {
  std::string Name{};  // "name": the file name
  std::string Path{};  // "path": its path within the repository
};

util::Error ReadJson(const util::JsonValue& json, workflowFile& file);

// The directories Forgejo looks in, in its order; it runs the workflows of
// the first one that exists, and only those.
inline constexpr const char* kWorkflowDirs[] = {".forgejo/workflows", ".gitea/workflows",
                                                ".github/workflows"};

struct workflowListing {
  std::string directory;  // the directory read
  std::vector<workflowFile> files;
};

// Every entry of the first workflow directory that exists, in the server's
// order, subdirectories and files of any kind included. A 404 moves on to
// the next directory; when none exists it fails with "no workflow directory
// (...): HTTP 404: <first body>". Other statuses end the search with
// "HTTP <status>: <body>".
util::Result<workflowListing> listWorkflows(const forgejo::forgejoClient& client);

// The run a dispatch started, when the server said (v11 on).
struct dispatchedRun {
  int64_t ID = 0;         // "id": the run's id
  int64_t RunNumber = 0;  // "run_number": its user-visible number
};

util::Error ReadJson(const util::JsonValue& json, dispatchedRun& run);

// Triggers a workflow_dispatch of `workflow_file` (escaped as one segment
// of the URL path) on `ref`, asking for the run's details when `want_run_info` (only
// v11 on honours it). A status below 400 is success: a 201 with a body
// returns the run, any other success nothing. Other statuses fail with
// "HTTP <status>: <body>", the body as received (cut at 1 KiB); a 403 and a 500 (what
// Forgejo answers for a missing file or ref) say so in front.
util::Result<std::optional<dispatchedRun>> dispatchWorkflow(const forgejo::forgejoClient& client,
                                                            const std::string& workflow_file,
                                                            const std::string& ref,
                                                            bool want_run_info);

}  // namespace ci
