/*
 * Answers Forgejo API requests from a repository held in memory. FakeRepo::Answer splits the
 * target into path and query and picks a function by path and method, which builds JSON from the
 * repository's runs, tasks, jobs, logs, issues or comments. The major version decides which
 * endpoints exist, how runs are sorted and which filters work. Some requests change the state:
 * reading a growing log releases its next piece, listing jobs updates their status, and a POST
 * adds a comment. Nothing here locks, so a caller with several threads must serialise access, as
 * FakeForgejo does.
 */
#include "support/fake_forgejo_repo.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "util/json_read.h"
#include "util/json_writer.h"
#include "util/timestamp.h"

namespace test_support {
namespace {

// Returns a complete JSON string with its quotes, so callers splice it into a document without
// adding their own.
std::string Quote(std::string_view text) {
  std::string json;
  util::AppendJsonString(json, text);
  return json;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A plus sign in a time zone must therefore
// arrive as %2B, or the time is parsed with a blank in its place. A percent sign with fewer than
// two characters after it is kept as it stands.
std::string Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. A key without "=" gets
// an empty value and the last of several equal keys wins: "a=1&b&a=2" gives a as "2" and b as "".
std::map<std::string, std::string> Query(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    values[Decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return values;
}

// A missing or empty value gives the fallback, but text that is no number gives 0, so callers have
// to cope with 0 as well.
int64_t IntOr(const std::map<std::string, std::string>& query, const std::string& key,
              int64_t fallback) {
  const auto found = query.find(key);
  if (found == query.end() || found->second.empty()) return fallback;
  return std::strtoll(found->second.c_str(), nullptr, 10);
}

// The line feed belongs to the body, so it counts in the length sent.
FakeReply Json(int status, std::string body) { return FakeReply{status, std::move(body) + "\n"}; }

FakeReply NotFound(const std::string& message) {
  return Json(404, R"({"message":)" + Quote(message) + R"(,"url":"https://forgejo/api/swagger","errors":[]})");
}

// A repository object of the size Forgejo sends, about seventy members.
std::string RepositoryJson(const std::string& full_name) {
  util::JsonObjectWriter repo;
  // The id is above 2^32, so a reader that keeps ids in 32 bits would not get it back intact.
  repo.Int("id", 4294967301).String("full_name", full_name);
  // These 68 members and the two above make seventy. They are ballast that a reader has to skip,
  // with characters that some JSON writers escape.
  for (int i = 0; i < 68; ++i) repo.String("member_" + std::to_string(i), "value <&> " + std::to_string(i));
  return repo.Finish();
}

// A push event's payload, several KB, as a JSON document in a string.
std::string EventPayload(const FakeRun& run) {
  std::string payload = R"({"ref":"refs/heads/)" + run.ref + R"(","commits":[)";
  for (int i = 0; i < 20; ++i) {
    payload += std::string(i ? "," : "") + R"({"id":"c0ffee)" + std::to_string(i) +
               R"(","message":"change number )" + std::to_string(i) + R"( \u003cwith\u003e text"})";
  }
  return payload + "]}";
}

// Turns the short form kept in a run into the full one that the ref filter is compared with: "#12"
// gives "refs/pull/12/head" and "main" gives "refs/heads/main".
std::string FullRef(const std::string& ref) {
  if (ref.starts_with('#')) return "refs/pull/" + ref.substr(1) + "/head";
  return "refs/heads/" + ref;
}

std::string RunJson(const FakeRepo& repo, const FakeRun& run) {
  util::JsonObjectWriter json;
  json.Int("id", run.id)
      .String("title", run.title)
      .Raw("repository", RepositoryJson(repo.name))
      .String("workflow_id", run.workflow)
      .Int("index_in_repo", run.number)
      .Raw("trigger_user", R"({"id":-2,"login":"forgejo-actions"})")
      .Int("ScheduleID", 0)
      .String("prettyref", run.ref)
      .Bool("is_ref_deleted", false)
      .String("commit_sha", "0123456789abcdef0123456789abcdef01234567")
      .Bool("is_fork_pull_request", false)
      .Bool("need_approval", false)
      .Int("approved_by", 0)
      .String("event", run.event)
      .String("event_payload", EventPayload(run))
      .String("trigger_event", run.event)
      .String("status", run.status);
  // v12-v14 leave unset times out; later versions write the zero time.
  const std::string created = run.created.empty() ? "1970-01-01T01:00:00+01:00" : run.created;
  // For a run without a created time, major 14 leaves out all four members, while major 15 writes
  // them as Unix time 0 at +01:00. A reader must take both to mean that no time is known.
  if (repo.major >= 15 || !run.created.empty()) {
    json.String("started", created).String("stopped", created).String("created", created).String(
        "updated", created);
  }
  // The page address is built from the run's number, not from its id.
  json.Int("duration", 61000000000).String("html_url", "https://forgejo/" + repo.name +
                                                           "/actions/runs/" +
                                                           std::to_string(run.number));
  return json.Finish();
}

// Gives the first run with this number, or nullptr. The pointer leads into repo.runs and holds
// only until that vector changes.
const FakeRun* RunByNumber(const FakeRepo& repo, int64_t number) {
  for (const FakeRun& run : repo.runs) {
    if (run.number == number) return &run;
  }
  return nullptr;
}

std::string TaskJson(const FakeRepo& repo, const FakeTask& task) {
  const FakeRun* run = RunByNumber(repo, task.run_number);
  // A task whose run is not in the repository is still listed, with FakeRun's defaults for branch,
  // event, title and workflow.
  const FakeRun none;
  const FakeRun& of = run ? *run : none;
  return util::JsonObjectWriter()
      .Int("id", task.id)
      .String("name", task.name)
      .String("head_branch", of.ref)
      .String("head_sha", "0123456789abcdef0123456789abcdef01234567")
      .Int("run_number", task.run_number)
      .String("event", of.event)
      .String("display_title", of.title)
      .String("status", task.status)
      .String("workflow_id", of.workflow)
      .String("url", "https://forgejo/api/v1/repos/" + repo.name + "/actions/tasks/" +
                         std::to_string(task.id))
      .String("created_at", "2026-12-15T10:00:00+01:00")
      .String("updated_at", "2026-12-15T10:01:00+01:00")
      .String("run_started_at", "2026-12-15T10:00:05+01:00")
      .Finish();
}

// One page of `items` as Forgejo pages: limit (default 30) capped by
// MAX_RESPONSE_ITEMS, pages from 1.
std::vector<std::string> Page(const FakeRepo& repo, const std::map<std::string, std::string>& query,
                              const std::vector<std::string>& items) {
  int64_t limit = IntOr(query, "limit", 30);
  if (limit <= 0) limit = 30;
  // The cap applies silently: with max_items 50, a request for limit=100 gets 50 items, and page 2
  // then starts at item 50, not 100. A client that goes by its own limit would take the short page
  // for the last one.
  limit = std::min<int64_t>(limit, repo.max_items);
  int64_t page = std::max<int64_t>(IntOr(query, "page", 1), 1);
  std::vector<std::string> out;
  // A page past the end runs no round and gives an empty list, not an error.
  for (int64_t i = (page - 1) * limit; i < static_cast<int64_t>(items.size()) && i < page * limit; ++i) {
    out.push_back(items[static_cast<std::size_t>(i)]);
  }
  return out;
}

// The total counts the matches before paging, so a client can tell that more pages follow.
std::string List(const std::vector<std::string>& page, std::size_t total) {
  std::string json = R"({"workflow_runs":[)";
  for (std::size_t i = 0; i < page.size(); ++i) json += (i ? "," : "") + page[i];
  return json + R"(],"total_count":)" + std::to_string(total) + "}";
}

FakeReply Runs(const FakeRepo& repo, const std::map<std::string, std::string>& query) {
  if (repo.major < 12) return NotFound("");
  // Sorts a copy: the repository keeps its runs in the order the test gave them.
  std::vector<FakeRun> runs = repo.runs;
  std::sort(runs.begin(), runs.end(), [&](const FakeRun& a, const FakeRun& b) {
    // From major 15 on the highest id comes first, before that the lowest, so the newest runs of
    // an older server are on the last page.
    return repo.major >= 15 ? a.id > b.id : a.id < b.id;
  });
  std::vector<std::string> items;
  const int64_t number = IntOr(query, "run_number", 0);
  for (const FakeRun& run : runs) {
    // A run_number that is missing, 0 or no number filters nothing.
    if (number > 0 && run.number != number) continue;
    if (query.count("event") && run.event != query.at("event")) continue;
    // Before major 15, ref and workflow_id are ignored rather than refused, so the reply also
    // holds runs that do not match and the client has to filter them itself.
    if (repo.major >= 15 && query.count("ref") && FullRef(run.ref) != query.at("ref")) continue;
    if (repo.major >= 15 && query.count("workflow_id") && run.workflow != query.at("workflow_id")) {
      continue;
    }
    items.push_back(RunJson(repo, run));
  }
  return Json(200, List(Page(repo, query, items), items.size()));
}

FakeReply Tasks(const FakeRepo& repo, const std::map<std::string, std::string>& query) {
  std::vector<FakeTask> tasks = repo.tasks;
  // Highest id first for each major version, unlike the runs. No query filter applies here, only
  // paging.
  std::sort(tasks.begin(), tasks.end(), [](const FakeTask& a, const FakeTask& b) { return a.id > b.id; });
  std::vector<std::string> items;
  for (const FakeTask& task : tasks) items.push_back(TaskJson(repo, task));
  return Json(200, List(Page(repo, query, items), items.size()));
}

// Returns a pointer into repo.jobs so that SettleGrowing can set the status in place; nullptr when
// there is no such job.
FakeJob* JobByID(FakeRepo& repo, int64_t id) {
  for (FakeJob& job : repo.jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

// A growing log's job runs until every piece is out.
void SettleGrowing(FakeRepo& repo) {
  // The status follows from the pieces served. With three pieces, the job is "running" after two
  // log requests and takes final_status after the third. Whatever status the test stored for such
  // a job is overwritten.
  for (auto& [id, log] : repo.growing) {
    FakeJob* job = JobByID(repo, id);
    if (job == nullptr) continue;
    job->status = log.served < log.pieces.size() ? "running" : log.final_status;
  }
}

FakeReply Jobs(FakeRepo& repo, int64_t run_id) {
  // Has to come before the jobs are copied below, or the reply would show the status from before
  // the latest log request.
  SettleGrowing(repo);
  std::vector<FakeJob> jobs;
  for (const FakeJob& job : repo.jobs) {
    // Matches the run's id, not its number. An unknown run gives an empty array with status 200.
    if (job.run_id == run_id) jobs.push_back(job);
  }
  std::sort(jobs.begin(), jobs.end(), [](const FakeJob& a, const FakeJob& b) { return a.id < b.id; });
  std::string json = "[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const FakeJob& job = jobs[i];
    json += std::string(i ? "," : "") +
            util::JsonObjectWriter()
                .Int("id", job.id)
                .Int("run_id", job.run_id)
                .Int("attempt", job.attempt)
                .String("handle", "h" + std::to_string(job.id))
                .Int("repo_id", 4294967301)
                .Int("owner_id", 3)
                .String("name", job.name)
                .Raw("needs", "[]")
                .Raw("runs_on", R"(["docker"])")
                .Int("task_id", job.task_id)
                .String("status", job.status)
                .Finish();
  }
  return Json(200, json + "]");
}

FakeReply Log(FakeRepo& repo, int64_t job_id, const std::map<std::string, std::string>& query,
              const RecordedRequest& request) {
  FakeJob* job = JobByID(repo, job_id);
  if (job == nullptr) return NotFound("job not found");
  // A task_id of 0 marks a job that no runner has taken up, which has no log yet.
  if (job->task_id == 0) return NotFound("job has not been executed yet");
  if (auto growing = repo.growing.find(job_id); growing != repo.growing.end()) {
    FakeGrowingLog& log = growing->second;
    // Each log request first appends the next piece to the log of attempt 0, so the very first one
    // already returns pieces[0]. This happens before the Range is looked at: a client that asks
    // from the end of what it has gets just the new piece.
    if (log.served < log.pieces.size()) repo.logs[{job_id, 0}] += log.pieces[log.served++];
  }
  // Without an attempt in the query the key is 0, the entry that growing logs are added to.
  const auto stored = repo.logs.find({job_id, IntOr(query, "attempt", 0)});
  if (stored == repo.logs.end()) return NotFound("logs have expired");
  const std::string& text = stored->second;
  FakeReply reply{200, text, "text/plain; charset=utf-8"};
  if (const auto cut = repo.cut_logs.find(job_id); cut != repo.cut_logs.end()) {
    // The cut counts from the start of the body that is sent, so with a Range it counts from the
    // first byte of that range.
    reply.cut_after = cut->second;
  }
  const std::string range = request.Header("Range");
  // Only the open form "bytes=N-" is honoured; any other Range gets the whole log with status 200.
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    const std::size_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (from >= text.size()) {
      return FakeReply{416, "", "text/plain; charset=utf-8",
                       {{"Content-Range", "bytes */" + std::to_string(text.size())}}};
    }
    reply.status = 206;
    reply.body = text.substr(from);
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(text.size() - 1) + "/" +
                                                  std::to_string(text.size())});
  }
  return reply;
}

FakeReply Contents(const FakeRepo& repo, const std::string& dir) {
  const auto found = repo.workflow_dirs.find(dir);
  // An unknown directory is a 404, whereas a known one without files is an empty array.
  if (found == repo.workflow_dirs.end()) return NotFound("GetContentsOrList");
  std::string json = "[";
  for (std::size_t i = 0; i < found->second.size(); ++i) {
    const std::string& file = found->second[i];
    json += std::string(i ? "," : "") +
            util::JsonObjectWriter()
                .String("name", file)
                .String("path", dir + "/" + file)
                .String("sha", "5b1e")
                .String("type", "file")
                .Int("size", 120)
                .Raw("content", "null")
                .Finish();
  }
  return Json(200, json + "]");
}

// Changes nothing in the repository: the run named in the reply is whatever the test put into
// repo.dispatched, and it shows up in the run list only if the test adds it to repo.runs.
FakeReply Dispatch(const FakeRepo& repo, const RecordedRequest& request) {
  // Looks for the exact text, so a body with a blank after the colon does not count as asking for
  // the run.
  if (repo.major >= 11 && request.body.find(R"("return_run_info":true)") != std::string::npos) {
    return Json(201, R"({"id":)" + std::to_string(repo.dispatched.id) + R"(,"run_number":)" +
                         std::to_string(repo.dispatched.number) + R"(,"jobs":["test","build"]})");
  }
  FakeReply reply{204, ""};
  // An empty type makes the session leave out the Content-Type header.
  if (repo.major >= 14) reply.content_type = "";
  return reply;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time as Forgejo writes it: whole seconds in the server's zone.
std::string ServerTime(int64_t unix_seconds) {
  // The instant is unchanged, only written at +01:00: 1700000000 gives 2023-11-14T23:13:20+01:00.
  // Code that drops the offset is an hour off.
  return util::FormatRFC3339({.unix_seconds = unix_seconds, .offset_seconds = 3600});
}

std::string UserJson(const std::string& login) {
  // The id 7 for "orvane-bot" is the one /api/v1/user reports in FakeForgejo. Other logins share a
  // single id, which is too large for 32 bits.
  return util::JsonObjectWriter()
      .Int("id", login == "orvane-bot" ? 7 : 4294967311)
      .String("login", login)
      .String("login_name", "")
      .String("full_name", "")
      .String("email", login + "@noreply.forgejo")
      .String("avatar_url", "https://forgejo/avatars/" + login)
      .Finish();
}

std::string IssuePage(const FakeRepo& repo, int64_t number, const FakeIssue& issue) {
  return "https://forgejo/" + repo.name + (issue.pull ? "/pulls/" : "/issues/") +
         std::to_string(number);
}

std::string CommentJson(const FakeRepo& repo, const FakeComment& comment) {
  const auto issue = repo.issues.find(comment.issue);
  const FakeIssue none;
  // A comment whose issue is not in the repository is written with FakeIssue's defaults instead of
  // failing.
  const FakeIssue& of = issue == repo.issues.end() ? none : issue->second;
  const std::string page = IssuePage(repo, comment.issue, of);
  // One of the two URLs names the issue, the other is empty.
  return util::JsonObjectWriter()
      .Int("id", comment.id)
      .String("html_url", page + "#issuecomment-" + std::to_string(comment.id))
      .String("pull_request_url", of.pull ? page : "")
      .String("issue_url", of.pull ? "" : page)
      .Raw("user", UserJson(comment.user))
      .String("original_author", "")
      .Int("original_author_id", 0)
      .String("body", comment.body)
      .Raw("assets", "[]")
      .String("created_at", ServerTime(comment.created))
      .String("updated_at", ServerTime(comment.updated))
      .Finish();
}

// GET issues/comments: comments updated at or after `since` (and at or
// before `before`), by creation time then id, paged, the total in
// X-Total-Count.
FakeReply Comments(const FakeRepo& repo, const std::map<std::string, std::string>& query) {
  // Lets a test spoil the paging halfway: with comments_reply_from at 2, page 1 is answered as
  // usual and later pages get the fixed reply.
  if (repo.comments_reply && IntOr(query, "page", 1) >= repo.comments_reply_from) {
    return *repo.comments_reply;
  }
  // A missing or empty bound gives the fallback, so std::nullopt is left to mean a time that
  // cannot be read, which becomes the 422 below.
  const auto bound = [&](const char* key, int64_t fallback) -> std::optional<int64_t> {
    const auto found = query.find(key);
    if (found == query.end() || found->second.empty()) return fallback;
    const std::optional<util::Timestamp> time = util::ParseRFC3339(found->second);
    if (!time) return std::nullopt;
    return time->unix_seconds;
  };
  // The extreme defaults let every comment pass when a bound is not given.
  const std::optional<int64_t> since = bound("since", std::numeric_limits<int64_t>::min());
  const std::optional<int64_t> before = bound("before", std::numeric_limits<int64_t>::max());
  if (!since || !before) {
    return Json(422, R"({"message":"parsing time: not RFC 3339","url":"https://forgejo/api/swagger"})");
  }
  std::vector<FakeComment> matched;
  for (const FakeComment& comment : repo.comments) {
    // Both ends are inclusive: asking again with since set to the last seen update time returns
    // that comment once more, and the client must recognise it.
    if (comment.updated >= *since && comment.updated <= *before) matched.push_back(comment);
  }
  // Filtered by update time but sorted by creation time, so an old comment edited just now comes
  // before newer ones, and the last item need not be the latest change. The id settles ties within
  // one second.
  std::sort(matched.begin(), matched.end(), [](const FakeComment& a, const FakeComment& b) {
    return a.created != b.created ? a.created < b.created : a.id < b.id;
  });
  std::vector<std::string> items;
  for (const FakeComment& comment : matched) items.push_back(CommentJson(repo, comment));
  const std::vector<std::string> page = Page(repo, query, items);
  std::string json = "[";
  for (std::size_t i = 0; i < page.size(); ++i) json += (i ? "," : "") + page[i];
  FakeReply reply = Json(200, json + "]");
  // Counts all matches, not just this page: 70 matches at a limit of 50 give 50 comments and a
  // header of 70.
  reply.headers.push_back({"X-Total-Count", std::to_string(matched.size())});
  return reply;
}

FakeReply IssueReply(const FakeRepo& repo, int64_t number) {
  const auto found = repo.issues.find(number);
  if (found == repo.issues.end()) return NotFound("issue does not exist");
  const FakeIssue& issue = found->second;
  util::JsonObjectWriter json;
  // Id and number differ on purpose of the model: issue 3 has the id 5000000003, so code that
  // mixes them up finds nothing.
  json.Int("id", 5000000000 + number)
      .String("url", "https://forgejo/api/v1/repos/" + repo.name + "/issues/" + std::to_string(number))
      .String("html_url", IssuePage(repo, number, issue))
      .Int("number", number)
      .Raw("user", UserJson("alice"))
      .String("original_author", "")
      .Int("original_author_id", 0)
      .String("title", issue.title)
      .String("body", "")
      .String("ref", "")
      .Raw("assets", "[]")
      .Raw("labels", "[]")
      .Raw("milestone", "null")
      .Raw("assignee", "null")
      .Raw("assignees", "null")
      .String("state", issue.state)
      .Bool("is_locked", false)
      .Int("comments", 0)
      .String("created_at", ServerTime(1700000000))
      .String("updated_at", ServerTime(1700000000))
      .Raw("closed_at", "null")
      .Raw("due_date", "null");
  // Pull requests are served as issues too; an object instead of null in this member tells them
  // apart. The merge time is quoted by hand because Raw takes finished JSON.
  if (issue.pull) {
    json.Raw("pull_request", util::JsonObjectWriter()
                                 .Bool("merged", issue.merged)
                                 .Raw("merged_at", issue.merged ? "\"" + ServerTime(1700000100) + "\"" : "null")
                                 .Bool("draft", false)
                                 .String("html_url", IssuePage(repo, number, issue))
                                 .Finish());
  } else {
    json.Raw("pull_request", "null");
  }
  json.Raw("repository", R"({"id":4294967301,"name":"orvane","owner":"ambrel","full_name":")" +
                             repo.name + "\"}")
      .Int("pin_order", 0);
  return Json(200, json.Finish());
}

struct postedComment {
  std::string Body;
};

// DecodeJson picks this overload by the type of its second argument, so it has to stay in the same
// namespace as postedComment.
util::Error ReadJson(const util::JsonValue& json, postedComment& posted) {
  return util::JsonObjectReader(json).Field("body", posted.Body).Read();
}

}  // namespace

int64_t FakeRepo::AddComment(int64_t issue, std::string user, std::string body, int64_t created) {
  // 0 stands for the current time, so a comment cannot be dated to Unix time 0.
  if (created == 0) created = NowSeconds();
  // Leaves a known issue as it is, so a pull request stays one; an unknown number becomes a new
  // issue, so that the comment has a place to belong.
  issues.try_emplace(issue, FakeIssue{.title = "issue " + std::to_string(issue)});
  const int64_t id = next_comment_id++;
  comments.push_back({.id = id,
                      .issue = issue,
                      .user = std::move(user),
                      .body = std::move(body),
                      .created = created,
                      .updated = created});
  return id;
}

// Moves the update time but not the creation time: the comment matches a later since again, yet
// keeps its place in the order. An unknown id changes nothing.
void FakeRepo::EditComment(int64_t id, std::string body, int64_t at) {
  for (FakeComment& comment : comments) {
    if (comment.id != id) continue;
    comment.body = std::move(body);
    comment.updated = at == 0 ? NowSeconds() : at;
  }
}

std::optional<FakeReply> FakeRepo::Answer(const RecordedRequest& request) {
  const std::string& target = request.target;
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const auto query =
      Query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
  // Tested before the prefix below, as this path lies outside the repository's.
  if (path == "/api/v1/version") {
    if (version.empty()) return NotFound("");
    return Json(200, R"({"version":)" + Quote(version) + "}");
  }
  const std::string base = "/api/v1/repos/" + name;
  // The slash keeps a repository whose name merely starts with this one from matching.
  // std::nullopt hands the request back to the caller, which then sends its default reply.
  if (!path.starts_with(base + "/")) return std::nullopt;
  const std::string rest = path.substr(base.size());
  const bool get = request.method == "GET";
  if (get && rest == "/actions/runs") return Runs(*this, query);
  if (get && rest == "/actions/tasks") return Tasks(*this, query);
  if (get && rest.starts_with("/actions/runs/") && rest.ends_with("/jobs")) {
    // An explicit 404, not std::nullopt: an older server lacks the endpoint, and the caller's
    // default reply must not stand in for that.
    if (major < 16) return NotFound("");
    // Skips the 14 characters of "/actions/runs/"; strtoll stops at the next slash, so
    // "/actions/runs/42/jobs" gives 42. The offsets further down work the same way and must change
    // with their prefixes.
    return Jobs(*this, std::strtoll(rest.c_str() + 14, nullptr, 10));
  }
  if (get && rest.starts_with("/actions/jobs/") && rest.ends_with("/logs")) {
    if (major < 16) return NotFound("");
    return Log(*this, std::strtoll(rest.c_str() + 14, nullptr, 10), query, request);
  }
  if (get && rest.starts_with("/pulls/")) {
    const auto pull = pulls.find(std::strtoll(rest.c_str() + 7, nullptr, 10));
    if (pull == pulls.end()) return NotFound("pull request does not exist");
    // The stored pair holds the head's ref first and its label second.
    return Json(200, R"({"id":5000000003,"number":)" + std::to_string(pull->first) +
                         R"(,"head":{"label":)" + Quote(pull->second.second) + R"(,"ref":)" +
                         Quote(pull->second.first) + R"(,"sha":"0123"}})");
  }
  if (get && rest.starts_with("/contents/")) return Contents(*this, rest.substr(10));
  // Must stand before the "/issues/" prefix test below, which would otherwise take "comments" for
  // an issue number.
  if (get && rest == "/issues/comments") return Comments(*this, query);
  if (rest.starts_with("/issues/") && rest.ends_with("/comments") && request.method == "POST") {
    postedComment posted;
    // A result that tests true is an error; the request is then refused before anything is stored.
    if (util::DecodeJson(request.body, posted)) return Json(422, R"({"message":"invalid body"})");
    AddComment(std::strtoll(rest.c_str() + 8, nullptr, 10), poster, posted.Body);
    // AddComment appends, so the last comment is the one just posted.
    return Json(201, CommentJson(*this, comments.back()));
  }
  if (get && rest.starts_with("/issues/")) {
    return IssueReply(*this, std::strtoll(rest.c_str() + 8, nullptr, 10));
  }
  if (request.method == "POST" && rest.starts_with("/actions/workflows/") &&
      rest.ends_with("/dispatches")) {
    return Dispatch(*this, request);
  }
  return std::nullopt;
}

}  // namespace test_support
