/*
 * Reads the jobs of a run and streams their stored logs over Forgejo's REST API. A caller lists
 * jobs with jobsOfRun, maps a task to a job and attempt with jobLogOfTask, and hands the result to
 * streamJobLog, which passes bytes to a LogWriter as they arrive instead of holding the log in
 * memory. HTTP errors of both requests are worded by Explain from the server version the caller
 * supplies, except a 416 for a range past the end. No state is kept between calls.
 */
#include "ci/rest_logs.h"
#include "util/control_escape.h"

#include <algorithm>

namespace ci {
namespace {

// An error body is kept for the message up to this size; the rest is
// dropped so that a huge error page cannot take memory.
constexpr std::size_t kMaxErrorBody = 64 << 10;

std::string RepoPath(const forgejo::forgejoClient& client) { return "repos/" + client.repo; }

struct errorMessage {
  std::string Message;
};

util::Error ReadJson(const util::JsonValue& json, errorMessage& body) {
  return util::JsonObjectReader(json).Field("message", body.Message).Read();
}

// What a failed log or jobs request means, in words.
util::Error Explain(const forgejo::ServerVersion& version, std::string_view what, int status,
                    const std::string& body) {
  const std::string raw = "HTTP " + std::to_string(status) + ": " + util::CapQuotedBody(body);
  // This must come before the general 404 case: on a server older than v16 the whole route is
  // absent, so the 404 says nothing about the job or run asked for.
  if (status == 404 && !version.AtLeast(kRestLogsSince)) {
    return util::Error("this Forgejo (" + version.Describe() +
                       ") serves no job logs over REST (they came with v16): " + raw);
  }
  if (status == 404) {
    errorMessage message;
    // DecodeJson returns an error that tests true on failure, so the negation means the body was
    // readable JSON. Without a message in it, the 404 may also come from a server lacking the
    // route, and the text below names both possibilities.
    if (!util::DecodeJson(body, message) && !message.Message.empty()) {
      return util::Error(std::string(what) + " is not on the server (" + message.Message +
                         "): " + raw);
    }
    return util::Error(std::string(what) + " is not on the server (or this Forgejo, " +
                       version.Describe() + ", serves no job logs over REST): " + raw);
  }
  if (status == 403) {
    return util::Error("the token may not read the Actions of this repository: " + raw);
  }
  return util::Error(raw);
}

}  // namespace

util::Error ReadJson(const util::JsonValue& json, actionJob& job) {
  return util::JsonObjectReader(json)
      .Field("id", job.ID)
      .Field("run_id", job.RunID)
      .Field("attempt", job.Attempt)
      .Field("name", job.Name)
      .Field("task_id", job.TaskID)
      .Field("status", job.Status)
      .Read();
}

// Any other status, including an empty or unknown one, counts as unfinished.
bool IsFinished(std::string_view status) {
  return status == "success" || status == "failure" || status == "cancelled" ||
         status == "skipped";
}

util::Error CheckRestLogs(const forgejo::ServerVersion& version) {
  if (version.AtLeast(kRestLogsSince)) return util::Error();
  return util::Error("this Forgejo (" + version.Describe() +
                     ") serves no job logs over REST; that needs v16 or later (use --via kubectl)");
}

util::Result<std::vector<actionJob>> jobsOfRun(const forgejo::forgejoClient& client,
                                               const forgejo::ServerVersion& version,
                                               int64_t run_id) {
  util::Result<net::HttpResponse> reply =
      client.fetch(RepoPath(client) + "/actions/runs/" + std::to_string(run_id) + "/jobs");
  if (!reply.ok()) return reply.error();
  // A reply with an error status still counts as ok() above, so the status needs its own check
  // before the body is decoded as a job list.
  if (reply.value().status >= 400) {
    return Explain(version, "run id " + std::to_string(run_id), reply.value().status,
                   reply.value().body);
  }
  std::vector<actionJob> jobs;
  if (util::Error failed = util::DecodeJson(reply.value().body, jobs)) return failed;
  return jobs;
}

// The direct match on TaskID is tried over all jobs first, and run_tasks is read only when it
// fails, so a caller may leave that list empty if some job holds the task. Attempt 0 then asks for
// the latest log.
util::Result<jobLog> jobLogOfTask(const std::vector<actionJob>& jobs, const ciTask& task,
                                  const std::vector<ciTask>& run_tasks) {
  for (const actionJob& job : jobs) {
    if (job.TaskID == task.ID) return jobLog{job, 0};
  }
  // A re-run gave the job a new task; the older task is an earlier attempt,
  // counted among the job's tasks from the oldest.
  for (const actionJob& job : jobs) {
    if (job.Name != task.Name) continue;
    // If tasks 10, 14 and 19 are named "build" and the job now holds 19, task 14 has one older
    // namesake and becomes attempt 2, and task 10 becomes attempt 1. A task missing from run_tasks
    // would shift these numbers.
    const int64_t earlier = std::count_if(run_tasks.begin(), run_tasks.end(), [&](const ciTask& t) {
      return t.Name == task.Name && t.ID < task.ID;
    });
    return jobLog{job, earlier + 1};
  }
  return util::Error("no job of run " + std::to_string(task.RunNumber) + " has task " +
                     std::to_string(task.ID));
}

util::Result<int64_t> streamJobLog(const forgejo::forgejoClient& client,
                                   const forgejo::ServerVersion& version, const jobLog& log,
                                   int64_t offset, const LogWriter& write, bool* broke_off) {
  std::string path =
      RepoPath(client) + "/actions/jobs/" + std::to_string(log.job.ID) + "/logs";
  if (log.attempt > 0) path += "?attempt=" + std::to_string(log.attempt);
  std::vector<std::pair<std::string, std::string>> headers;
  // Byte positions count from 0, so an offset of 100 asks for everything after the first 100
  // bytes.
  if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  int64_t written = 0;
  int64_t skip = 0;  // bytes before `offset` of a server that ignored the range
  bool first = true;
  bool write_failed = false;
  std::string error_body;
  const net::BodyStream sink = [&](int status, std::string_view piece) {
    if (first) {
      first = false;
      // A 200 carries the log from its first byte, so the part before offset must be dropped here.
      // A 206 already starts at offset. This is decided once, on the first piece, because skip
      // then counts down.
      if (status == 200) skip = offset;
    }
    if (status >= 300) {
      // The inner min keeps the unsigned subtraction from wrapping. With 65,000 bytes kept, 536
      // more fit; once 65,536 are kept, room is 0 and later pieces add nothing.
      const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, error_body.size());
      error_body.append(piece.substr(0, room));
      // Reading on lets the request end normally, so that the status is explained below instead of
      // being reported as a broken transfer.
      return true;
    }
    if (skip > 0) {
      // With skip at 100 and pieces of 60 and 70 bytes, the first is dropped whole, leaving 40,
      // and the second loses 40 and passes on 30.
      const int64_t dropped = std::min<int64_t>(skip, static_cast<int64_t>(piece.size()));
      piece.remove_prefix(static_cast<std::size_t>(dropped));
      skip -= dropped;
    }
    if (piece.empty()) return true;
    if (!write(piece)) {
      write_failed = true;
      return false;
    }
    // Counts only bytes handed to the writer, not those dropped, so offset plus the returned count
    // is where the next call can resume.
    written += static_cast<int64_t>(piece.size());
    return true;
  };
  util::Result<net::HttpResponse> reply = client.stream(path, "text/plain", headers, sink);
  const std::string what = "log of job " + std::to_string(log.job.ID) + " (" + log.job.Name + ")";
  // Tested before the reply, because the sink itself stopped the transfer; otherwise a local write
  // failure could be reported as a cut connection.
  if (write_failed) return util::Error("writing the " + what + " failed");
  if (!reply.ok()) {
    // The flag is only ever set, never cleared, so the caller must start it at false.
    if (broke_off != nullptr) *broke_off = true;
    return util::Wrap("the " + what + " broke off after " + std::to_string(written) + " bytes",
                      reply.error());
  }
  const int status = reply.value().status;
  // Nothing lies beyond the offset yet.
  if (status == 416 && offset > 0) return int64_t{0};
  if (status >= 300) return Explain(version, "the " + what, status, error_body);
  return written;
}

}  // namespace ci
