// Logs over REST (v16 on), --follow on a growing log, workflow directories
// and the run a dispatch started, against the versioned Forgejo stand-in.
#include <nlohmann/json.hpp>

#include "ci_fixture.h"

namespace {

using ci_test::CiCommandTest;
using ci_test::ExpectFailure;
using ci_test::kVersionTarget;
using test_support::FakeGrowingLog;
using test_support::FakeJob;
using test_support::FakeRepo;
using test_support::FakeRun;
using test_support::FakeTask;
using test_support::ProcessResult;

// Both ids lie above 32 bits, so a value cut to 32 bits on the way shows up: kRunId would shrink
// to 5 and kJobBase + 1 to 1. The run's number, 9, is a different value from its id.
constexpr int64_t kRunId = (int64_t{1} << 32) + 5;
constexpr int64_t kJobBase = (int64_t{1} << 33);

// Stored log text: a UTC stamp, a blank, the text; a line feed inside a
// row written as the two characters \n.
std::string Stamped(const std::vector<std::string>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += "2026-12-15T09:00:0" + std::to_string(i % 10) + ".1234567Z " + rows[i] + "\n";
  }
  return text;
}

// Run 9 with jobs build (task 1326, re-run as task 1400, so 1326 is its
// first attempt) and lint (task 1327).
FakeRepo RunNine(int major, const std::string& version) {
  // Only tasks 1400 and 1327 are named by a job. Task 1326 appears in no task_id, so over REST its
  // log can be reached only through job build, asked for at attempt 1.
  FakeRepo repo;
  repo.major = major;
  repo.version = version;
  repo.runs.push_back(FakeRun{.id = kRunId, .number = 9, .ref = "main", .title = "nine"});
  repo.tasks = {FakeTask{.id = 1326, .run_number = 9, .name = "build", .status = "failure"},
                FakeTask{.id = 1327, .run_number = 9, .name = "lint", .status = "success"},
                FakeTask{.id = 1400, .run_number = 9, .name = "build", .status = "success"}};
  repo.jobs = {FakeJob{.id = kJobBase + 1, .run_id = kRunId, .name = "build", .task_id = 1400,
                       .attempt = 2},
               FakeJob{.id = kJobBase + 2, .run_id = kRunId, .name = "lint", .task_id = 1327}};
  return repo;
}

// The raw literal keeps \n as a backslash and an n, the stored form of a line feed inside a row.
// The last row starts with a character of three bytes, so the output has to pass non-ASCII bytes
// through unchanged.
const std::string kBuild1 = Stamped({"build attempt 1", R"(error: a\nb)", "\xe2\x9c\x97 failed"});
const std::string kBuild2 = Stamped({"build attempt 2", "ok"});
const std::string kLint = Stamped({"lint", "no trailing line feed"}) + "partial";

// The directory is the task id modulo 256 in two lower-case hex digits: 1326 = 5 * 256 + 46 gives
// 2e, 1400 gives 78. This holds for ids of zero and up; a negative remainder would turn into a
// large unsigned value.
std::string PodPath(int64_t task) {
  char bucket[8];
  std::snprintf(bucket, sizeof bucket, "%02x", static_cast<unsigned>(task % 256));
  return "/data/gitea/actions_log/ambrel/orvane/" + std::string(bucket) + "/" +
         std::to_string(task) + ".log.zst";
}

class RestLogsTest : public CiCommandTest {
 protected:
  // The version reply is set first because it reads repo.version, which is gone once the
  // repository has been moved into the server.
  void Serve(FakeRepo repo) {
    server_.SetReply(kVersionTarget, 200, R"({"version":")" + repo.version + R"("})");
    server_.SetRepo(std::move(repo));
  }

  // The same logs in the pod and behind the REST endpoint.
  FakeRepo WithLogs(FakeRepo repo) {
    // Logs are keyed by job id and attempt: 0 holds the text of the job's current attempt, 1 that
    // of the first. The pod files below are keyed by task instead, so build's two texts sit under
    // 1400 and 1326.
    repo.logs[{kJobBase + 1, 0}] = kBuild2;
    repo.logs[{kJobBase + 1, 1}] = kBuild1;
    repo.logs[{kJobBase + 2, 0}] = kLint;
    PutLog(PodPath(1326), kBuild1);
    PutLog(PodPath(1400), kBuild2);
    PutLog(PodPath(1327), kLint);
    return repo;
  }
};

TEST_F(RestLogsTest, RestAndPodGiveTheSameBytes) {
  // Each form runs twice with the same arguments, first against v15, where the text comes through
  // kubectl, then against v16 over REST. The pod's output is the yardstick for the second run, so
  // the order matters.
  const std::vector<std::vector<std::string>> forms = {
      {"--run", "9", "--logs"}, {"--task", "1326", "--logs"}, {"--task", "1400", "--logs"},
      {"--task", "1327", "--logs"}};
  for (const auto& form : forms) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), form.begin(), form.end());
    Serve(WithLogs(RunNine(15, "15.0.0")));
    const ProcessResult pod = Run(args);
    ASSERT_EQ(pod.exit_code, 0) << pod.err;
    const std::size_t kubectl_calls = KubectlCalls().size();
    EXPECT_GT(kubectl_calls, 0u);

    Serve(WithLogs(RunNine(16, "16.0.1+gitea-1.22.0")));
    const ProcessResult rest = Run(args);
    EXPECT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_EQ(rest.out, pod.out) << ::testing::PrintToString(form);
    EXPECT_EQ(rest.err, "");
    EXPECT_EQ(KubectlCalls().size(), kubectl_calls) << "REST path ran kubectl";
  }
  // The earlier attempt is asked for as such.
  bool attempt_asked = false;
  for (const std::string& target : server_.targets()) {
    attempt_asked |= target == "/api/v1/repos/ambrel/orvane/actions/jobs/" +
                                   std::to_string(kJobBase + 1) + "/logs?attempt=1";
  }
  EXPECT_TRUE(attempt_asked);

  // Tasks come with the highest id first, 1400, 1327, 1326, and the first attempt of build is
  // listed on its own. A line feed follows each log: after a log that ends in one it makes a blank
  // line, after lint's it only ends the row "partial".
  const std::string run_logs = "=== Task 1400: build [success] ===\n" + kBuild2 + "\n" +
                               "=== Task 1327: lint [success] ===\n" + kLint + "\n" +
                               "=== Task 1326: build [failure] ===\n" + kBuild1 + "\n";
  EXPECT_EQ(Run({"ci", "logs", "--run", "9", "--logs"}).out, run_logs);
}

TEST_F(RestLogsTest, ViaPicksTheSource) {
  Serve(WithLogs(RunNine(16, "16.0.1")));
  ProcessResult run = Run({"ci", "logs", "--task", "1327", "--logs", "--via", "kubectl"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kLint);
  EXPECT_EQ(KubectlCalls().size(), 1u);
  // kubectl needs no version.
  EXPECT_TRUE(server_.targets().empty());

  Serve(WithLogs(RunNine(15, "15.0.0")));
  ExpectFailure(Run({"ci", "logs", "--task", "1327", "--logs", "--via", "rest"}),
                "this Forgejo (v15.0.0) serves no job logs over REST; that needs v16 or later "
                "(use --via kubectl)");
  ExpectFailure(Run({"ci", "logs", "--run", "9", "--via", "ftp"}),
                "invalid --via \"ftp\": use kubectl or rest");
}

TEST_F(RestLogsTest, AMissingLogIsExplainedAndTheRunGoesOn) {
  FakeRepo repo = WithLogs(RunNine(16, "16.0.1"));
  // Only the REST copy goes; the pod still holds lint's log. The expected error therefore also
  // shows that a failed REST read does not fall back to kubectl, and exit code 0 that one missing
  // log does not fail the command.
  repo.logs.erase({kJobBase + 2, 0});
  Serve(repo);
  const ProcessResult run = Run({"ci", "logs", "--run", "9", "--logs"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "  error fetching logs: the log of job " + std::to_string(kJobBase + 2) +
                         " (lint) is not on the server (logs have expired): HTTP 404: "
                         "{\"message\":\"logs have expired\",\"url\":\"https://forgejo/api/"
                         "swagger\",\"errors\":[]}\n\n");
}

TEST_F(RestLogsTest, ABrokenTransferSaysHowMuchArrived) {
  FakeRepo repo = RunNine(16, "16.0.1");
  repo.logs[{kJobBase + 2, 0}] = std::string(100000, 'x');
  // The transfer stops after 40000 of 100000 bytes. What arrived must be printed, exactly 40000
  // characters, and the exit code must be 1, also for --run, where a log that is merely missing
  // leaves it at 0.
  repo.cut_logs[kJobBase + 2] = 40000;
  Serve(repo);
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"--task", "1327"}, std::vector<std::string>{"--run", "9"}}) {
    std::vector<std::string> args = {"ci", "logs", "--logs"};
    args.insert(args.end(), form.begin(), form.end());
    const ProcessResult run = Run(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find(std::string(40000, 'x')), std::string::npos);
    EXPECT_EQ(run.out.find(std::string(40001, 'x')), std::string::npos);
    EXPECT_NE(run.err.find("the log of job " + std::to_string(kJobBase + 2) +
                           " (lint) broke off after 40000 bytes: Get \"https://"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(RestLogsTest, FollowPrintsAGrowingLogOnceAndExitsWithTheOutcome) {
  // The empty pieces stand for reads that find nothing new, and the last two split one row, so its
  // halves must come out joined, with no gap and no repeat.
  const std::vector<std::string> pieces = {Stamped({"step 1"}), "", Stamped({"step 2", "step 3"}),
                                           "", "2026-12-15T09:00:09.0000000Z half a line",
                                           " and the rest\n"};
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  for (const std::string outcome : {"success", "failure"}) {
    FakeRepo repo = RunNine(16, "16.0.1");
    repo.logs[{kJobBase + 2, 0}] = "";
    repo.growing[kJobBase + 2] = FakeGrowingLog{pieces, outcome};
    Serve(repo);
    const ProcessResult run =
        Run({"ci", "logs", "--task", "1327", "--follow", "--poll-interval", "5"});
    EXPECT_EQ(run.out, whole) << outcome;
    if (outcome == "success") {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, "job lint: success\n");
    } else {
      ExpectFailure(run, "job lint did not succeed", "job lint: failure\n");
    }
    // Every read after the first asked from where the last one ended.
    std::vector<std::string> ranges;
    for (const auto& request : server_.requests()) {
      if (request.target.ends_with("/logs")) ranges.push_back(request.Header("Range"));
    }
    // The pieces add up to 162 bytes (36 + 72 + 40 + 14), so the last read asks for "bytes=162-";
    // the first carries no range.
    ASSERT_GE(ranges.size(), pieces.size());
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(whole.size()) + "-");
  }
}

TEST_F(RestLogsTest, FollowNeedsV16) {
  Serve(RunNine(15, "15.0.0+gitea-1.22.0"));
  ExpectFailure(Run({"ci", "logs", "--run", "9", "--follow"}),
                "--follow needs Forgejo v16 or later; this Forgejo is v15.0.0");
  // The server is new enough here, so only the missing --run or --task can be the cause.
  Serve(RunNine(16, "16.0.0"));
  ExpectFailure(Run({"ci", "logs", "--follow"}), "--follow needs --run or --task");
}

TEST_F(RestLogsTest, WorkflowListReadsTheFirstDirectoryThatExists) {
  const struct {
    std::map<std::string, std::vector<std::string>> dirs;
    std::string read;
    // Directories are tried in a fixed order, .forgejo, .gitea, .github, with one request each
    // until one exists, so the count equals the place of the directory found.
    int requests;
  } cases[] = {
      {{{".forgejo/workflows", {"a.yml"}}, {".github/workflows", {"b.yml"}}}, ".forgejo/workflows", 1},
      {{{".gitea/workflows", {"c.yaml"}}, {".github/workflows", {"b.yml"}}}, ".gitea/workflows", 2},
      {{{".github/workflows", {"b.yml", "d.yml"}}}, ".github/workflows", 3},
  };
  for (const auto& c : cases) {
    FakeRepo repo;
    repo.workflow_dirs = c.dirs;
    server_.SetRepo(repo);
    // The server's record grows over the cases, and the table listing at the end of each adds
    // requests of its own, so the count is taken as a difference.
    const std::size_t before = server_.targets().size();
    const ProcessResult run = Run({"ci", "workflow", "list", "--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const nlohmann::json listing = nlohmann::json::parse(run.out);
    EXPECT_EQ(listing.at("directory"), c.read);
    ASSERT_EQ(listing.at("workflows").size(), c.dirs.at(c.read).size());
    EXPECT_EQ(listing.at("workflows")[0].at("path"), c.read + "/" + c.dirs.at(c.read)[0]);
    // No version is needed to list workflows.
    EXPECT_EQ(server_.targets().size() - before, static_cast<std::size_t>(c.requests));
    const ProcessResult table = Run({"ci", "workflow", "list"});
    EXPECT_NE(table.out.find("\n(read from " + c.read + ")\n"), std::string::npos) << table.out;
  }
}

TEST_F(RestLogsTest, DispatchNamesTheRunItStarted) {
  const struct {
    int major;
    std::string version;
    // True if the dispatch asks for the run it started; the cases put the border between 10 (no)
    // and 11 (yes). Without it only the first line is printed.
    bool asks;
    std::string out;
  } cases[] = {
      {16, "16.0.0", true,
       "Dispatched ci.yml on ref \"main\"\nRun 77: https://127.0.0.1:PORT/ambrel/orvane/actions/runs/77\n"},
      {11, "11.0.1+gitea-1.22.0", true,
       "Dispatched ci.yml on ref \"main\"\nRun 77: https://127.0.0.1:PORT/ambrel/orvane/actions/runs/77\n"},
      {10, "10.0.3", false, "Dispatched ci.yml on ref \"main\"\n"},
      {8, "8.0.0", false, "Dispatched ci.yml on ref \"main\"\n"},
  };
  for (const auto& c : cases) {
    FakeRepo repo;
    repo.major = c.major;
    repo.version = c.version;
    Serve(repo);
    const ProcessResult run = Run({"ci", "workflow", "run", "ci.yml"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string out = c.out;
    // The server's port is known only at run time, so the expected text holds the word PORT until
    // here; cases without a link have nothing to replace.
    if (const auto at = out.find("PORT"); at != std::string::npos) {
      out.replace(at, 4, std::to_string(server_.port()));
    }
    EXPECT_EQ(run.out, out) << c.version;
    const auto requests = server_.requests();
    EXPECT_EQ(requests.back().body,
              c.asks ? R"({"ref":"main","return_run_info":true})" : R"({"ref":"main"})");
  }
}

TEST_F(RestLogsTest, DispatchFailuresSayWhatTheyMean) {
  FakeRepo repo;
  Serve(repo);
  const std::string target = "/api/v1/repos/ambrel/orvane/actions/workflows/gone.yml/dispatches";
  server_.SetReply(target, 500, R"({"message":"","url":"https://forgejo/api/swagger"})");
  ExpectFailure(Run({"ci", "workflow", "run", "gone.yml", "--ref", "nope"}),
                "dispatching workflow: the server failed; Forgejo answers so when gone.yml or ref "
                "\"nope\" does not exist: HTTP 500: {\"message\":\"\",\"url\":\"https://forgejo/"
                "api/swagger\"}");
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  server_.SetReply(target, 403, R"j({"message":"token does not have at least one of required scope(s)"})j");
  ExpectFailure(Run({"ci", "workflow", "run", "gone.yml"}),
                "dispatching workflow: the token may not run workflows of this repository: HTTP 403: "
                "{\"message\":\"token does not have at least one of required scope(s)\"}");
}

}  // namespace
