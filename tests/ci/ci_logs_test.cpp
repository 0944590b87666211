// `orvane ci logs` as a user runs it: against a loopback Forgejo over HTTPS
// and the kubectl stand-in serving real zstd-compressed logs.
#include <sys/stat.h>

#include "ci_fixture.h"

namespace {

using ci_test::CiCommandTest;
using ci_test::ExpectFailure;
using ci_test::kNoToken;
using ci_test::kToken;
using ci_test::kVersionTarget;
using test_support::ProcessResult;

constexpr char kApi[] = "/api/v1/repos/ambrel/orvane";
// The directory above the file is the low byte of the task number in two hex digits: 1326 is 0x52e
// and so lies in 2e, 255 in ff and 1328 in 30.
constexpr char kLogPath[] = "/data/gitea/actions_log/ambrel/orvane/2e/1326.log.zst";
// Expected after a table of runs, with an empty line between; the "no runs found" answer comes
// without it.
constexpr char kRunsHint[] =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

std::string Api(const std::string& rest) { return kApi + rest; }

// The slashes of refs/heads/main are percent-encoded. The text is compared with the requested
// target character by character, so the order of the parameters matters too.
std::string MainRuns() { return Api("/actions/runs?ref=refs%2Fheads%2Fmain&limit=20"); }

std::string RunJson(int64_t id, int64_t index, const std::string& ref, const std::string& title,
                    const std::string& status, const std::string& event) {
  return R"({"id":)" + std::to_string(id) + R"(,"index_in_repo":)" + std::to_string(index) +
         R"(,"prettyref":")" + ref + R"(","title":")" + title + R"(","status":")" + status +
         R"(","event":")" + event + R"(","html_url":"https://x/runs/)" + std::to_string(index) +
         R"("})";
}

// Wraps run and task objects alike, since the task replies in these tests use the member name
// workflow_runs too. total_count is the number of items given here.
std::string List(const std::vector<std::string>& items) {
  std::string json = R"({"total_count":)" + std::to_string(items.size()) + R"(,"workflow_runs":[)";
  for (std::size_t i = 0; i < items.size(); ++i) json += (i ? "," : "") + items[i];
  return json + "]}";
}

// `run` becomes run_number, the index a user passes to --run, and not the run's id. The branch and
// the display title are the same for every task.
std::string TaskJson(int64_t id, const std::string& name, int64_t run, const std::string& status) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","run_number":)" +
         std::to_string(run) + R"(,"head_branch":"main","status":")" + status +
         R"(","display_title":"d"})";
}

std::string TaskPage(int page) {
  return Api("/actions/tasks?limit=50&page=" + std::to_string(page));
}

TEST_F(CiCommandTest, WithoutATokenEveryFormFails) {
  // The log is there to be read, so a failure of the --task form can only come from the missing
  // token.
  PutLog(kLogPath, "log");
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--task", "1326", "--logs"}, {"--run", "5"}, {"--pr", "3"}, {"--branch", "x"}};
  for (const auto& form : forms) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), form.begin(), form.end());
    // An unset variable and an empty one must behave alike.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), {""}}) {
      const ProcessResult run = Run(args, {{"FORGEJO_TOKEN", token}});
      ExpectFailure(run, kNoToken);
      EXPECT_EQ(run.out, "");
    }
  }
  // The token is checked before anything else happens: no form may reach the server or kubectl
  // without one.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(KubectlCalls().empty());
}

TEST_F(CiCommandTest, OneTaskLogIsPrintedExactlyAsStored) {
  // A carriage return, a tab, a multi-byte character, colour codes and a missing last newline all
  // have to come through untouched. Logs are printed byte for byte, unlike the titles in the runs
  // table, which are escaped.
  const std::string log = "line 1\r\n\tline 2 \xe2\x9c\x93\n\x1b[31mred\x1b[0m\nno newline at end";
  PutLog(kLogPath, log);
  // The double slash is intended: the prefix given below already ends in a slash, and the path is
  // built without tidying it.
  PutLog("/srv/logs//o/n/ff/255.log.zst", "other\n");
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> kubectl;
  } cases[] = {
      // Every other flag is ignored on this path, and no API call is made.
      {{"--task", "1326", "--logs", "--run", "5", "--pr", "3", "--branch", "b"},
       log,
       {"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--", "cat", kLogPath}},
      {{"--logs", "--task=255", "--namespace", "prod", "--deployment", "fj", "--container", "",
        "--log-prefix", "/srv/logs/", "--repo", "o/n"},
       "other\n",
       {"exec", "-n", "prod", "deployment/fj", "-c", "", "--", "cat",
        "/srv/logs//o/n/ff/255.log.zst"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(KubectlCalls().empty());
    // The record of calls grows through the whole test, so the last entry is the one made by this
    // run.
    EXPECT_EQ(KubectlCalls().back(), c.kubectl);
  }
  // Only the version is asked for: it says where the log lives.
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{kVersionTarget, kVersionTarget}));
}

TEST_F(CiCommandTest, OneTaskLogFailureIsTheCommandsFailure) {
  // No log was stored, so cat itself fails. Its own message comes first on standard error,
  // followed by the command's report with the exit status.
  const ProcessResult run = Run({"ci", "logs", "--task", "1326", "--logs"});
  ExpectFailure(run, std::string("kubectl exec cat ") + kLogPath + ": exit status 1",
                std::string("cat: ") + kLogPath + ": No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

// The runs table of branch main, with refs and titles at and past their
// byte limits, one cut next to a two-byte character.
class RunsListTest : public CiCommandTest {
 protected:
  // A ref over 14 bytes is cut to 13 and a title over 40 to 39, each followed by an ellipsis. In
  // the third run both cuts would fall inside an é, so the whole character goes: the ref keeps 12
  // bytes and the title its 38 x's. The second run's title has exactly 40 bytes and stays whole,
  // and the fourth, with 41, loses its last two.
  void SetUp() override {
    server_.SetReply(
        MainRuns(), 200,
        List({RunJson(11, 862, "main", "Fix the flaky test", "success", "push"),
              RunJson(12, 861, "refs/heads/main", "Title of exactly forty bytes, no more!!!",
                      "failure", "push"),
              RunJson(13, 860, "ref/abcdefgh\u00e9!", std::string(38, 'x') + "\u00e9\u00e9",
                      "running", "workflow_dispatch"),
              RunJson(14, 859, "#42", "A title that is forty-one bytes long, so.", "",
                      "pull_request")}));
  }

  // Padding counts characters and not bytes, so the ellipsis takes up one column. An event longer
  // than its column, such as workflow_dispatch, is not cut and pushes the title to the right. An
  // empty status leaves its column blank.
  static constexpr char kTable[] = R"(INDEX  STATUS       REF            EVENT      TITLE
------------------------------------------------------------------------------------------
862    success      main           push       Fix the flaky test
861    failure      refs/heads/ma… push       Title of exactly forty bytes, no more!!!
860    running      ref/abcdefgh…  workflow_dispatch xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…
859                 #42            pull_request A title that is forty-one bytes long, s…
)";
};

TEST_F(RunsListTest, MainBranchByDefault) {
  // --logs alone, --task without --logs and a --pr of 0 or below change
  // nothing.
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--logs"}, {"--task", "1326"}, {"--pr", "0"}, {"--pr", "-3"}};
  for (const auto& form : forms) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), form.begin(), form.end());
    const ProcessResult run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kTable) + kRunsHint);
    EXPECT_EQ(run.err, "");
  }
  const auto requests = server_.requests();
  // Each run asks for the server's version, then for the runs.
  ASSERT_EQ(requests.size(), 2 * forms.size());
  // The requests of all five forms lie in one list, two for each form: even positions hold the
  // version request and odd ones the request for runs. Both kinds must carry the token.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, i % 2 == 0 ? std::string(kVersionTarget) : MainRuns());
    EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(request.Header("Accept"), "application/json");
  }
  // Without a run, or a task together with --logs, there is nothing to read, so kubectl is not
  // started even for --logs alone.
  EXPECT_TRUE(KubectlCalls().empty());
}

TEST_F(CiCommandTest, TitlesFromTheServerCannotDriveTheTerminal) {
  // A title that clears the screen, turns the text red and forges a row.
  server_.SetReply(MainRuns(), 200,
                   List({RunJson(1, 5, "main", R"(\u001b[2J\u001b[31mowned\n862    success)",
                                 "success", "push\u009b")}));
  const ProcessResult run = Run({"ci", "logs"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "INDEX  STATUS       REF            EVENT      TITLE\n" +
                         std::string(90, '-') + "\n" +
                         R"(5      success      main           push\u009b \x1b[2J\x1b[31mowned\n862    success)"
                         "\n" + kRunsHint);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(CiCommandTest, BranchRuns) {
  // In the query a blank becomes a plus sign and a slash becomes %2F.
  const std::string target = Api("/actions/runs?ref=refs%2Fheads%2Ffeat%2Fa+b&limit=20");
  server_.SetReply(target, 200, List({RunJson(1, 5, "feat/a b", "t", "success", "push")}));
  ProcessResult run = Run({"ci", "logs", "--branch", "feat/a b"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "INDEX  STATUS       REF            EVENT      TITLE\n" +
                         std::string(90, '-') +
                         "\n5      success      feat/a b       push       t\n" + kRunsHint);

  // This takes the place of the earlier reply for the same target. An empty list is a success,
  // with one line in place of the table and the hint.
  server_.SetReply(target, 200, R"({"workflow_runs":[]})");
  run = Run({"ci", "logs", "--branch", "feat/a b"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no runs found\n");
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{kVersionTarget, target, kVersionTarget, target}));
}

TEST_F(CiCommandTest, PullRequestRuns) {
  // Two lists are needed: runs on the branch itself, and recent runs of the whole repository,
  // where those started by the pull request have "#42" as their ref.
  const std::string branch_runs = Api("/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20");
  const std::string recent = Api("/actions/runs?limit=50");
  server_.SetReply(Api("/pulls/42"), 200, R"({"number":42,"head":{"ref":"feat/x"}})");
  server_.SetReply(branch_runs, 200,
                   List({RunJson(7, 70, "feat/x", "push run", "success", "push")}));
  // Only the first of these is added. "#420" shows that the ref must match in full and not just at
  // its start. The last has the same id and index as the branch's run and is dropped, so row 70
  // keeps the title "push run".
  server_.SetReply(recent, 200,
                   List({RunJson(9, 90, "#42", "pr run", "running", "pull_request"),
                         RunJson(8, 80, "#420", "other pr", "success", "pull_request"),
                         RunJson(7, 70, "#42", "seen", "success", "pull_request")}));
  const std::string table = "INDEX  STATUS       REF            EVENT      TITLE\n" +
                            std::string(90, '-') +
                            "\n70     success      feat/x         push       push run\n"
                            "90     running      #42            pull_request pr run\n";

  ProcessResult run = Run({"ci", "logs", "--pr", "42"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "PR #42 \u2192 branch: feat/x\n\n" + table + kRunsHint);
  // The pull request comes first because its head names the branch that the next query needs.
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{Api("/pulls/42"), kVersionTarget, branch_runs, recent}));

  // A given branch is taken as the pull request's, without a look-up.
  const std::string other = Api("/actions/runs?ref=refs%2Fheads%2Fother&limit=20");
  server_.SetReply(other, 200, R"({"workflow_runs":[]})");
  server_.SetReply(recent, 200, R"({"workflow_runs":[]})");
  run = Run({"ci", "logs", "--pr", "42", "--branch", "other"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "PR #42 \u2192 branch: other\n\nno runs found\n");
  const auto targets = server_.targets();
  // The first four targets belong to the run above. The three left hold no request for /pulls/42.
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 4, targets.end()),
            (std::vector<std::string>{kVersionTarget, other, recent}));
}

TEST_F(CiCommandTest, QueryFailuresEndTheCommand) {
  // The reply's body is repeated in the error as it came, including its line feed.
  const std::string not_found = "{\"message\": \"not found\"}\n";
  server_.SetReply(Api("/pulls/42"), 404, not_found);
  server_.SetReply(TaskPage(1), 500, "internal\n");
  // A login page sent with status 200 passes the status check and fails only when it is parsed as
  // JSON.
  server_.SetReply(MainRuns(), 200, "<!DOCTYPE html><html>login</html>");
  // An object without workflow_runs is taken as an empty list, so the last case gets past the
  // branch's runs and fails at the second query. By then the heading for the pull request is
  // already printed.
  server_.SetReply(Api("/actions/runs?ref=refs%2Fheads%2Fb&limit=20"), 200, "{}");
  server_.SetReply(Api("/actions/runs?limit=50"), 502, "bad gateway");
  const struct {
    std::vector<std::string> args;
    std::string error;
    std::string out;  // printed before the failure
    std::vector<std::string> targets;
  } cases[] = {
      {{"--pr", "42"}, "fetching PR: HTTP 404: " + not_found, "", {Api("/pulls/42")}},
      // The pull request is looked up even though the run would not need it.
      {{"--pr", "42", "--run", "7"}, "fetching PR: HTTP 404: " + not_found, "", {Api("/pulls/42")}},
      {{"--run", "7"}, "fetching tasks: HTTP 500: internal\n", "", {TaskPage(1)}},
      {{"--run", "7", "--logs"}, "fetching tasks: HTTP 500: internal\n", "", {TaskPage(1)}},
      {{},
       "fetching runs: invalid character '<' looking for beginning of value",
       "",
       {kVersionTarget, MainRuns()}},
      {{"--pr", "42", "--branch", "b"},
       "fetching runs: HTTP 502: bad gateway",
       "PR #42 \u2192 branch: b\n\n",
       {kVersionTarget, Api("/actions/runs?ref=refs%2Fheads%2Fb&limit=20"),
        Api("/actions/runs?limit=50")}},
  };
  // Targets pile up over all cases; this marks where those of the current case begin.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = Run(args);
    ExpectFailure(run, c.error);
    EXPECT_EQ(run.out, c.out);
    const auto targets = server_.targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(seen),
                                       targets.end()),
              c.targets)
        << c.error;
    seen = targets.size();
  }
  EXPECT_TRUE(KubectlCalls().empty());
}

TEST_F(CiCommandTest, TasksOfARun) {
  // The task list covers all runs and is filtered by run_number, so task 1330 of run 8 must not
  // show up under run 7.
  server_.SetReply(
      TaskPage(1), 200,
      List({TaskJson(1330, "other", 8, "running"), TaskJson(1326, "build", 7, "success"),
            TaskJson(1327, "lint", 7, "failure")}));
  // A second query, for the run's own record, supplies just the heading: its status, ref and
  // title.
  server_.SetReply(Api("/actions/runs?run_number=7&limit=1"), 200,
                   List({RunJson(3, 7, "#42", "Fix it", "failure", "pull_request")}));
  const std::string tasks = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                            "\n1326     success      build\n1327     failure      lint\n";
  const std::string hint =
      "\nUse --run 7 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n";

  ProcessResult run = Run({"ci", "logs", "--run", "7", "--branch", "ignored"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Run 7: failure [#42] Fix it\n\n" + tasks + hint);
  // The given --branch leads to no request of its own.
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{TaskPage(1), Api("/actions/runs?run_number=7&limit=1")}));

  // Without the run's record the heading is left out, silently; --task
  // without --logs changes nothing.
  server_.SetReply(Api("/actions/runs?run_number=7&limit=1"), 200, R"({"workflow_runs":[]})");
  run = Run({"ci", "logs", "--run", "7", "--task", "1326"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, tasks + hint);
  EXPECT_EQ(run.err, "");

  // A negative run counts as given.
  run = Run({"ci", "logs", "--run", "-7"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // No task in the reply has this run number. That is an answer and not a failure, so the exit
  // code stays 0.
  EXPECT_EQ(run.out, "no tasks found for run -7\n");
  EXPECT_TRUE(KubectlCalls().empty());
}

TEST_F(CiCommandTest, LogsOfEveryTaskOfARun) {
  server_.SetReply(
      TaskPage(1), 200,
      List({TaskJson(1326, "build", 7, "success"), TaskJson(1327, "lint", 7, "failure"),
            TaskJson(1328, "test", 7, "success")}));
  PutLog(kLogPath, "build log\n");
  // Task 1327 gets no log on purpose and sits between two that have one, to show that the loop
  // goes on after a failure.
  PutLog("/data/gitea/actions_log/ambrel/orvane/30/1328.log.zst", "test log");
  const std::string missing = "/data/gitea/actions_log/ambrel/orvane/2f/1327.log.zst";

  const ProcessResult run = Run({"ci", "logs", "--run", "7", "--logs"});
  // One failed log is reported and the others still printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One newline follows each log that was printed. "build log\n" ends in one already and so leaves
  // an empty line, while "test log" is merely completed. The failed task has its heading and
  // nothing more here.
  EXPECT_EQ(run.out,
            "=== Task 1326: build [success] ===\nbuild log\n\n"
            "=== Task 1327: lint [failure] ===\n"
            "=== Task 1328: test [success] ===\ntest log\n");
  EXPECT_EQ(run.err, "cat: " + missing + ": No such file or directory\n" +
                         "  error fetching logs: kubectl exec cat " + missing +
                         ": exit status 1\n");
  // The version is asked for once and serves all three logs.
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{TaskPage(1), kVersionTarget}));
  const auto calls = KubectlCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].back(), missing);

  // The same task now belongs to run 8, which leaves run 7 with none.
  server_.SetReply(TaskPage(1), 200, List({TaskJson(1326, "build", 8, "success")}));
  const ProcessResult none = Run({"ci", "logs", "--run", "7", "--logs"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "no tasks found for run 7\n");
}

// The token's sources seen from the command line; which value wins where
// is checked on the functions themselves. The one-task log path read with
// kubectl needs a token but no API call, so the host needs no port here.
TEST_F(CiCommandTest, TokenSources) {
  PutLog(kLogPath, "log");
  const std::string tea_dir = home_.MakeDirs(".config/tea");
  const std::vector<std::string> args = {"ci",     "logs",   "--task", "1326",         "--logs",
                                         "--via",  "kubectl", "--host", "git.example.com"};

  // With FORGEJO_TOKEN set the tea file is never opened: opening this
  // FIFO would hang the command.
  ASSERT_EQ(mkfifo((tea_dir + "/config.yml").c_str(), 0600), 0);
  // The last argument keeps Run from adding its own --host, since `args` names one already.
  ProcessResult run = Run(args, {}, false);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "log");
  // The FIFO has to go before the cases below write the file: opening it for writing would wait
  // for a reader that never comes.
  ASSERT_EQ(std::remove((tea_dir + "/config.yml").c_str()), 0);

  // A login matches by host name, and a port in its URL does no harm. The first match decides even
  // when its token is empty: the second case fails although a later login for the same host has
  // one. The third names another host.
  const struct {
    std::string config;
    bool found;
  } cases[] = {
      {"logins:\n- name: a\n  url: https://git.example.com:3000\n  token: tea-tok-1\n", true},
      {"logins:\n- url: https://git.example.com\n  token: ''\n"
       "- url: https://git.example.com\n  token: tea-tok-2\n",
       false},
      {"logins:\n- url: https://git.example.org\n  token: tea-tok-3\n", false},
  };
  for (const auto& c : cases) {
    WriteFile(tea_dir + "/config.yml", c.config);
    for (const std::optional<std::string>& env : {std::optional<std::string>(), {""}}) {
      run = Run(args, {{"FORGEJO_TOKEN", env}}, false);
      if (c.found) {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, "log");
      } else {
        ExpectFailure(run, kNoToken);
      }
      // Run looks only for the FORGEJO_TOKEN value in the output, so tokens from the tea file are
      // checked here.
      for (const char* tea_token : {"tea-tok-1", "tea-tok-2", "tea-tok-3"}) {
        EXPECT_EQ(run.out.find(tea_token), std::string::npos);
        EXPECT_EQ(run.err.find(tea_token), std::string::npos);
      }
    }
  }
  // A first file that is not YAML is passed over for the second.
  WriteFile(tea_dir + "/config.yml", "logins: [\n  - {url: x\n");
  // config.yml in .config/tea stays in place and broken, so the token can only come from this
  // second directory.
  WriteFile(home_.MakeDirs("Library/Application Support/tea") + "/config.yml",
            "logins:\n- url: https://git.example.com\n  token: tea-tok-4\n");
  run = Run(args, {{"FORGEJO_TOKEN", std::nullopt}}, false);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "log");

  // Every token used in this test contains "tok" and no ordinary argument does, so one search
  // shows that none was passed on a kubectl command line, where other processes could see it.
  for (const auto& call : KubectlCalls()) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("tok"), std::string::npos) << arg;
  }
}

}  // namespace
