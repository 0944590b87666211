// One run of `ci logs`, spread over the files that print runs and tasks
// (logs_run.cpp), logs (logs_printing.cpp) and followed logs
// (logs_follow.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ci/rest_logs.h"
#include "ci/runs.h"
#include "ci/task_logs.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "net/http_client.h"

namespace ci {

// How long the server's version may take to come.
inline constexpr std::chrono::seconds kVersionTimeout{10};

struct LogsFlags {
  std::string host;
  std::string repo;
  std::string ns;
  std::string deployment;
  std::string container;
  std::string log_prefix;
  int64_t pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  std::string via;
  bool follow = false;
  int64_t poll_ms = 1000;
  bool json = false;

  taskLogStream StreamLog(int64_t task_id, const LogWriter& write) const {
    return streamTaskLog(ns, deployment, container, log_prefix, repo, task_id, write);
  }
};

// One command run: the client and the server's version, asked for at most
// once and only by the paths that depend on it. The version question has a
// bound of its own (kVersionTimeout): the log paths go on without an
// answer, and no path should wait for ever on a question the specified
// commands never asked.
class LogsRun {
 public:
  // Tables and logs go to `out`, notes on the way to `err`.
  LogsRun(std::FILE* out, std::FILE* err, const LogsFlags& flags,
          const forgejo::forgejoClient& client)
      : out_(out),
        err_(err),
        flags_(flags),
        client_(client),
        version_client_{client.host, client.repo, client.token, version_http_} {}

  util::Error Run();

 private:
  util::Result<forgejo::ServerVersion> Version() {
    if (!version_) {
      util::Result<forgejo::ServerVersion> found = forgejo::DetectVersion(version_client_);
      if (!found.ok()) return found.error();
      version_ = found.value();
    }
    return *version_;
  }

  // Whether logs come over REST: as --via says, else by the version. A
  // version that cannot be learned leaves the pod's files, which need no
  // API, with one line on standard error saying why.
  util::Result<bool> UseRest();

  // For a 404 from an endpoint older servers lack, asked before the version
  // was: the refusal naming the version of a server too old for the ci
  // commands, else nothing (the 404 stands).
  util::Error RefuseIfTooOld(const util::Error& error);

  // The command's error for a task log out of the pod that did not come out
  // whole; nothing when it did.
  util::Error KubectlLogError(int64_t task_id, const taskLogStream& streamed) const;

  // Writes to the command's standard output; false when that fails.
  LogWriter StdoutWriter();

  util::Error OneTaskLog();
  util::Error ShowRun();
  util::Error RunLogsKubectl(const std::vector<ciTask>& tasks);
  util::Error RunLogsRest(const std::vector<ciTask>& tasks);
  util::Error ListRuns(const std::string& branch);
  util::Error Follow();
  util::Error FollowJob(int64_t run_id, const actionJob& job, bool skipped_is_fine,
                        bool* all_succeeded);

  std::FILE* const out_;
  std::FILE* const err_;
  const LogsFlags& flags_;
  const forgejo::forgejoClient& client_;
  net::HttpClient version_http_{net::HttpClientOptions{.timeout = kVersionTimeout}};
  const forgejo::forgejoClient version_client_;
  std::optional<forgejo::ServerVersion> version_;
};

}  // namespace ci
