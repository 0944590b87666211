// One repository's Actions history, files, issues, pull requests and
// comments, answered the way a given Forgejo version answers them: which
// endpoints exist, how runs are filtered and ordered, paging capped by
// MAX_RESPONSE_ITEMS, full-size run records, job logs over REST with Range
// requests, a running job whose log grows as it is read, and the comment
// listing filtered on update time and ordered by creation time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_peer.h"

namespace test_support {

struct FakeRun {
  int64_t id = 0;  // the run id (give values above 2^32 to catch narrowing)
  int64_t number = 0;
  std::string ref{};  // the branch name, or "#N" for pull request N's own runs
  std::string event = "push";
  std::string status = "success";
  std::string title{};
  std::string workflow = "ci.yml";
  std::string created = "2026-12-15T10:00:00+01:00";  // "" leaves it unset
};

// A task: one attempt of a job that a runner picked up.
struct FakeTask {
  int64_t id = 0;
  int64_t run_number = 0;
  std::string name{};
  std::string status = "success";
};

struct FakeJob {
  int64_t id = 0;
  int64_t run_id = 0;
  std::string name{};
  int64_t task_id = 0;  // 0: not picked up yet
  std::string status = "success";
  int64_t attempt = 1;
};

// A log that grows: each request for it first appends the next piece;
// once all pieces are out, the job's status becomes `final_status`.
struct FakeGrowingLog {
  std::vector<std::string> pieces{};
  std::string final_status = "success";
  std::size_t served = 0;  // pieces appended so far
};

// A comment on an issue or pull request; times in seconds since 1970, the
// precision Forgejo keeps.
struct FakeComment {
  int64_t id = 0;
  int64_t issue = 0;
  std::string user{};
  std::string body{};
  int64_t created = 0;
  int64_t updated = 0;
};

struct FakeIssue {
  std::string title{};
  bool pull = false;
  std::string state = "open";
  bool merged = false;
};

struct FakeReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json;charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::size_t> cut_after{};  // send a full length, then only this many bytes
  bool chunked = false;
};

struct FakeRepo {
  std::string name = "ambrel/orvane";
  std::string version = "16.0.0+gitea-1.22.0";  // "" answers /version with 404
  int major = 16;
  int max_items = 50;  // [api] MAX_RESPONSE_ITEMS
  std::vector<FakeRun> runs{};
  std::vector<FakeTask> tasks{};
  std::vector<FakeJob> jobs{};
  // Stored job logs by job id and attempt (0: the latest), stamped lines.
  std::map<std::pair<int64_t, int64_t>, std::string> logs{};
  std::map<int64_t, FakeGrowingLog> growing{};  // by job id
  // Job logs whose transfer breaks off after this many bytes, by job id.
  std::map<int64_t, std::size_t> cut_logs{};
  // Workflow directories that exist, with their file names.
  std::map<std::string, std::vector<std::string>> workflow_dirs{};
  // Pull requests: head.ref and head.label.
  std::map<int64_t, std::pair<std::string, std::string>> pulls{};
  // The dispatch reply's run, for servers that give it.
  FakeRun dispatched{.id = 6000000001, .number = 77};
  // Issues and pull requests by number, for GET issues/N and the URLs of
  // their comments; AddComment opens an issue for a number not here.
  std::map<int64_t, FakeIssue> issues{};
  std::vector<FakeComment> comments{};
  int64_t next_comment_id = 4294967400;  // beyond 32 bits
  // Who POSTed comments are by: the token's user.
  std::string poster = "orvane-bot";
  // Answers the comment listing's pages from `comments_reply_from` on
  // instead of the comments (a refusal, a page that is not JSON).
  std::optional<FakeReply> comments_reply{};
  int64_t comments_reply_from = 1;

  // Adds a comment, created `created` (0: now), and returns its id.
  int64_t AddComment(int64_t issue, std::string user, std::string body, int64_t created = 0);
  // Gives comment `id` a new body, updated `at` (0: now).
  void EditComment(int64_t id, std::string body, int64_t at = 0);

  // Answers a request for this repository (or /api/v1/version), or
  // nothing when the target is not one of its endpoints.
  std::optional<FakeReply> Answer(const RecordedRequest& request);
};

}  // namespace test_support
