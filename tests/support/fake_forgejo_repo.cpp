/*
 * Turns the plain data of a FakeRepo into the HTTP replies of a repository's API. FakeRepo::Answer
 * splits the target into path and query and picks a builder by method and path; the builders
 * filter and sort copies, write JSON or log text and return a FakeReply. The major version decides
 * which endpoints exist, how runs are ordered and which filters count. Growing logs are the state
 * that requests change: a log request releases the next piece, and a jobs request derives the
 * job's status from how many are out. There is no locking here, so callers must serialize access.
 */
#include "support/fake_forgejo_repo.h"

#include <algorithm>
#include <cstdlib>

#include "util/json_writer.h"

namespace test_support {
namespace {

std::string Quote(std::string_view text) {
  std::string json;
  util::AppendJsonString(json, text);
  return json;
}

// Undoes query encoding: "a%2Fb+c" becomes "a/b c". A percent sign with fewer than two characters
// after it is kept as it stands.
std::string Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // The two digits are copied into a string of their own so that strtol stops after them
      // instead of reading on into the text.
      out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so encoded separators stay part of a value: "ref=a%26b&limit"
// gives ref "a&b" and limit "". When a key comes twice, the later value replaces the earlier one.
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

// The fallback covers a missing or empty value only. Text that is no number becomes 0 through
// strtoll, so callers have to cope with 0.
int64_t IntOr(const std::map<std::string, std::string>& query, const std::string& key,
              int64_t fallback) {
  const auto found = query.find(key);
  if (found == query.end() || found->second.empty()) return fallback;
  return std::strtoll(found->second.c_str(), nullptr, 10);
}

FakeReply Json(int status, std::string body) { return FakeReply{status, std::move(body) + "\n"}; }

FakeReply NotFound(const std::string& message) {
  return Json(404, R"({"message":)" + Quote(message) + R"(,"url":"https://forgejo/api/swagger","errors":[]})");
}

// A repository object of the size Forgejo sends, about seventy members.
std::string RepositoryJson(const std::string& full_name) {
  util::JsonObjectWriter repo;
  // The id needs more than 32 bits: a reader that cuts it to 32 would see 5.
  repo.Int("id", 4294967301).String("full_name", full_name);
  // 68 fillers and the two members above make 70. This object takes over 1.8 KB, so together with
  // the event payload even a single run passes the 2048 bytes above which FakeForgejo::Answer
  // switches to chunked sending.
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

// "#12" becomes "refs/pull/12/head" and "main" becomes "refs/heads/main", the form that Runs
// compares with the ref parameter.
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
  // All four members carry the same time. With no time set, major 13 leaves them out while major
  // 15 writes the placeholder; a time that is set is written for either.
  if (repo.major >= 15 || !run.created.empty()) {
    json.String("started", created).String("stopped", created).String("created", created).String(
        "updated", created);
  }
  json.Int("duration", 61000000000).String("html_url", "https://forgejo/" + repo.name +
                                                           "/actions/runs/" +
                                                           std::to_string(run.number));
  return json.Finish();
}

// Returns the first match, or nullptr. The pointer leads into repo.runs and holds only while that
// vector is not changed.
const FakeRun* RunByNumber(const FakeRepo& repo, int64_t number) {
  for (const FakeRun& run : repo.runs) {
    if (run.number == number) return &run;
  }
  return nullptr;
}

std::string TaskJson(const FakeRepo& repo, const FakeTask& task) {
  const FakeRun* run = RunByNumber(repo, task.run_number);
  // A task whose run is not in the repository takes its run fields from this default run, so the
  // object keeps all its members. It must live as long as the reference below.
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
  // A limit of 0, a negative one or one that is no number counts as 30, before the cap is applied.
  if (limit <= 0) limit = 30;
  limit = std::min<int64_t>(limit, repo.max_items);
  int64_t page = std::max<int64_t>(IntOr(query, "page", 1), 1);
  std::vector<std::string> out;
  // With 65 items, limit 50 and page 2, the indexes run from 50 to 64, which gives 15 items. A
  // page past the end comes back empty rather than as an error.
  for (int64_t i = (page - 1) * limit; i < static_cast<int64_t>(items.size()) && i < page * limit; ++i) {
    out.push_back(items[static_cast<std::size_t>(i)]);
  }
  return out;
}

// total is the number of items on all pages, not on this one; a client can tell from it whether
// more pages follow.
std::string List(const std::vector<std::string>& page, std::size_t total) {
  std::string json = R"({"workflow_runs":[)";
  for (std::size_t i = 0; i < page.size(); ++i) json += (i ? "," : "") + page[i];
  return json + R"(],"total_count":)" + std::to_string(total) + "}";
}

FakeReply Runs(const FakeRepo& repo, const std::map<std::string, std::string>& query) {
  if (repo.major < 12) return NotFound("");
  // Sorting a copy leaves the order of the repository's own runs alone.
  std::vector<FakeRun> runs = repo.runs;
  std::sort(runs.begin(), runs.end(), [&](const FakeRun& a, const FakeRun& b) {
    // From major 15 the highest id comes first, before that the lowest. With more runs than fit on
    // a page, page 1 of an older version therefore lacks the newest ones.
    return repo.major >= 15 ? a.id > b.id : a.id < b.id;
  });
  std::vector<std::string> items;
  const int64_t number = IntOr(query, "run_number", 0);
  for (const FakeRun& run : runs) {
    // A missing run_number reads as 0 and turns this filter off.
    if (number > 0 && run.number != number) continue;
    if (query.count("event") && run.event != query.at("event")) continue;
    // Below major 15 ref and workflow_id are ignored without an error, so the client gets runs it
    // did not ask for. The parameter must be the full form: "refs/heads/main" finds a run on
    // "main", plain "main" does not.
    if (repo.major >= 15 && query.count("ref") && FullRef(run.ref) != query.at("ref")) continue;
    if (repo.major >= 15 && query.count("workflow_id") && run.workflow != query.at("workflow_id")) {
      continue;
    }
    items.push_back(RunJson(repo, run));
  }
  // The total is taken after filtering and before paging, so it counts the runs that match.
  return Json(200, List(Page(repo, query, items), items.size()));
}

FakeReply Tasks(const FakeRepo& repo, const std::map<std::string, std::string>& query) {
  std::vector<FakeTask> tasks = repo.tasks;
  // Highest id first for every version, unlike Runs. Of the query, only limit and page have an
  // effect here.
  std::sort(tasks.begin(), tasks.end(), [](const FakeTask& a, const FakeTask& b) { return a.id > b.id; });
  std::vector<std::string> items;
  for (const FakeTask& task : tasks) items.push_back(TaskJson(repo, task));
  return Json(200, List(Page(repo, query, items), items.size()));
}

// Gives a pointer that can be written through, since SettleGrowing changes the job's status in
// place.
FakeJob* JobByID(FakeRepo& repo, int64_t id) {
  for (FakeJob& job : repo.jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

// A growing log's job runs until every piece is out.
void SettleGrowing(FakeRepo& repo) {
  for (auto& [id, log] : repo.growing) {
    FakeJob* job = JobByID(repo, id);
    if (job == nullptr) continue;
    // With three pieces the job is running while 0 to 2 are served and takes final_status once the
    // third is out. This overwrites whatever status the test gave the job.
    job->status = log.served < log.pieces.size() ? "running" : log.final_status;
  }
}

FakeReply Jobs(FakeRepo& repo, int64_t run_id) {
  // Must come before the copying below, or the reply would show statuses from before the latest
  // log request.
  SettleGrowing(repo);
  std::vector<FakeJob> jobs;
  for (const FakeJob& job : repo.jobs) {
    // A run without jobs, or one that does not exist, ends in an empty array with status 200.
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
  // A task_id of 0 marks a job that has not started, and it has no log even if one is stored.
  if (job->task_id == 0) return NotFound("job has not been executed yet");
  if (auto growing = repo.growing.find(job_id); growing != repo.growing.end()) {
    FakeGrowingLog& log = growing->second;
    // Appends before the lookup below, so this very reply includes the new piece. The text grows
    // under attempt 0, the one used when the query names none; a request for another attempt
    // releases a piece too.
    if (log.served < log.pieces.size()) repo.logs[{job_id, 0}] += log.pieces[log.served++];
  }
  const auto stored = repo.logs.find({job_id, IntOr(query, "attempt", 0)});
  if (stored == repo.logs.end()) return NotFound("logs have expired");
  const std::string& text = stored->second;
  FakeReply reply{200, text, "text/plain; charset=utf-8"};
  if (const auto cut = repo.cut_logs.find(job_id); cut != repo.cut_logs.end()) {
    // The cut counts from the start of the body that is sent, so for a range reply it counts from
    // the range's first byte.
    reply.cut_after = cut->second;
  }
  const std::string range = request.Header("Range");
  // Only the open form "bytes=N-" is honoured; "bytes=0-9" gets the whole text with status 200.
  // The 6 below skips "bytes=".
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    const std::size_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
    if (from >= text.size()) {
      return FakeReply{416, "", "text/plain; charset=utf-8",
                       {{"Content-Range", "bytes */" + std::to_string(text.size())}}};
    }
    // If a log of "ab" grows by "cd", a request with "bytes=2-" gets the body "cd" and "bytes
    // 2-3/4". A client that asks from the length it already has thus receives just what is new.
    reply.status = 206;
    reply.body = text.substr(from);
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(text.size() - 1) + "/" +
                                                  std::to_string(text.size())});
  }
  return reply;
}

FakeReply Contents(const FakeRepo& repo, const std::string& dir) {
  // The directory is compared as it was sent, without decoding. A known directory with no files
  // gives an empty array, an unknown one 404.
  const auto found = repo.workflow_dirs.find(dir);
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

FakeReply Dispatch(const FakeRepo& repo, const RecordedRequest& request) {
  // The body is searched as text, not parsed, so the member must be written without a space after
  // the colon; otherwise the reply is the plain 204.
  if (repo.major >= 11 && request.body.find(R"("return_run_info":true)") != std::string::npos) {
    return Json(201, R"({"id":)" + std::to_string(repo.dispatched.id) + R"(,"run_number":)" +
                         std::to_string(repo.dispatched.number) + R"(,"jobs":["test","build"]})");
  }
  FakeReply reply{204, ""};
  // An empty content type makes the server's session leave the header out.
  if (repo.major >= 14) reply.content_type = "";
  return reply;
}

}  // namespace

std::optional<FakeReply> FakeRepo::Answer(const RecordedRequest& request) {
  const std::string& target = request.target;
  const std::size_t question = target.find('?');
  // Without a question mark the position is npos, and substr then takes the whole target.
  const std::string path = target.substr(0, question);
  const auto query =
      Query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));
  if (path == "/api/v1/version") {
    if (version.empty()) return NotFound("");
    return Json(200, R"({"version":)" + Quote(version) + "}");
  }
  const std::string base = "/api/v1/repos/" + name;
  // The slash after the name keeps a repository "a/b" from answering for "a/bc". std::nullopt
  // hands the request back to the caller, which has its own default.
  if (!path.starts_with(base + "/")) return std::nullopt;
  const std::string rest = path.substr(base.size());
  const bool get = request.method == "GET";
  if (get && rest == "/actions/runs") return Runs(*this, query);
  if (get && rest == "/actions/tasks") return Tasks(*this, query);
  if (get && rest.starts_with("/actions/runs/") && rest.ends_with("/jobs")) {
    // An explicit 404 rather than std::nullopt, so that a default reply set by the test cannot
    // stand in for an endpoint this version lacks.
    if (major < 16) return NotFound("");
    // 14 is the length of "/actions/runs/", and strtoll stops at the next slash:
    // "/actions/runs/12/jobs" gives 12.
    return Jobs(*this, std::strtoll(rest.c_str() + 14, nullptr, 10));
  }
  if (get && rest.starts_with("/actions/jobs/") && rest.ends_with("/logs")) {
    if (major < 16) return NotFound("");
    return Log(*this, std::strtoll(rest.c_str() + 14, nullptr, 10), query, request);
  }
  if (get && rest.starts_with("/pulls/")) {
    const auto pull = pulls.find(std::strtoll(rest.c_str() + 7, nullptr, 10));
    if (pull == pulls.end()) return NotFound("pull request does not exist");
    // In the stored pair the first string is the head's ref and the second its label, the reverse
    // of the order written here.
    return Json(200, R"({"id":5000000003,"number":)" + std::to_string(pull->first) +
                         R"(,"head":{"label":)" + Quote(pull->second.second) + R"(,"ref":)" +
                         Quote(pull->second.first) + R"(,"sha":"0123"}})");
  }
  if (get && rest.starts_with("/contents/")) return Contents(*this, rest.substr(10));
  if (request.method == "POST" && rest.starts_with("/actions/workflows/") &&
      rest.ends_with("/dispatches")) {
    // The workflow named in the path is not looked at, and no run is added to the repository.
    return Dispatch(*this, request);
  }
  return std::nullopt;
}

}  // namespace test_support
