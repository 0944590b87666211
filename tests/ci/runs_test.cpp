// The run, task and pull request queries against a loopback HTTPS stand-in:
// their paths, the pull request merge and the paging of tasks.
#include "ci/runs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_forgejo.h"

namespace {

using test_support::FakeForgejo;

constexpr char kApi[] = "/api/v1/repos/ambrel/orvane";

// index_in_repo is id + 100, so a run's id and number differ and a mix-up shows. The ref goes in
// without JSON escaping, so it must hold no quote or backslash.
std::string RunJson(int64_t id, const std::string& pretty_ref) {
  return R"({"id":)" + std::to_string(id) + R"(,"index_in_repo":)" + std::to_string(id + 100) +
         R"(,"prettyref":")" + pretty_ref + R"(","title":"t","status":"success","event":"push"})";
}

std::string RunsJson(const std::vector<std::string>& runs) {
  std::string json = R"({"total_count":)" + std::to_string(runs.size()) + R"(,"workflow_runs":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) json += (i ? "," : "") + runs[i];
  return json + "]}";
}

// A page of tasks: one task per run number, with id 1000 * page + i, in a
// listing of `total` tasks.
std::string TaskPage(int page, const std::vector<int64_t>& run_numbers, int64_t total = 100000) {
  // Page 2's first task gets id 2000, so an id tells its page and place as long as a page stays
  // below 1000 tasks. The large default total keeps the total from ending a search.
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < run_numbers.size(); ++i) {
    tasks.push_back(R"({"id":)" + std::to_string(1000 * page + static_cast<int>(i)) +
                    R"(,"name":"job","run_number":)" + std::to_string(run_numbers[i]) +
                    R"(,"status":"success"})");
  }
  std::string json = R"({"total_count":)" + std::to_string(total) + R"(,"workflow_runs":[)";
  for (std::size_t i = 0; i < tasks.size(); ++i) json += (i ? "," : "") + tasks[i];
  return json + "]}";
}

std::string TasksTarget(int page) {
  return std::string(kApi) + "/actions/tasks?limit=50&page=" + std::to_string(page);
}

std::vector<int64_t> Ids(const std::vector<ci::workflowRun>& runs) {
  std::vector<int64_t> ids;
  for (const auto& run : runs) ids.push_back(run.ID);
  return ids;
}

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", server_.cert_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Order matters: client_ is built from the host of server_ and from http_, so both must be
  // declared before it.
  FakeForgejo server_;
  net::HttpClient http_;
  forgejo::forgejoClient client_{server_.host(), "ambrel/orvane", "tok", http_};
};

TEST_F(RunsTest, BranchRefIsEscapedAsAQueryValue) {
  // refs/heads/feat/a b&c becomes refs%2Fheads%2Ffeat%2Fa+b%26c: a bare & would end the ref value
  // and start another parameter.
  const std::string target =
      std::string(kApi) + "/actions/runs?ref=refs%2Fheads%2Ffeat%2Fa+b%26c&limit=20";
  server_.SetReply(target, 200, RunsJson({RunJson(1, "feat/a b&c"), RunJson(2, "x")}));
  util::Result<std::vector<ci::workflowRun>> runs = ci::runsForBranch(client_, "feat/a b&c");
  ASSERT_TRUE(runs.ok()) << runs.error().message();
  EXPECT_EQ(Ids(runs.value()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(runs.value()[0].IndexInRepo, 101);
  EXPECT_EQ(runs.value()[0].PrettyRef, "feat/a b&c");
  EXPECT_EQ(server_.targets(), std::vector<std::string>{target});
}

TEST_F(RunsTest, PullRequestRunsFollowTheBranchRunsOnce) {
  const std::string branch = std::string(kApi) + "/actions/runs?ref=refs%2Fheads%2Ffeat&limit=20";
  const std::string recent = std::string(kApi) + "/actions/runs?limit=50";
  // First case: 5 and 3 come from the branch; of the recent runs, 9 and 6 have exactly the ref #4
  // and are appended, while #42 and main do not match and the second 5 and 6 are dropped as
  // already listed. Second case: neither "#42" nor "#4 " with its blank counts as #4, so the
  // result is empty, not an error.
  const struct {
    std::vector<std::string> branch_runs;
    std::vector<std::string> recent_runs;
    std::vector<int64_t> ids;
  } cases[] = {
      {{RunJson(5, "feat"), RunJson(3, "feat")},
       {RunJson(9, "#4"), RunJson(8, "#42"), RunJson(5, "#4"), RunJson(7, "main"), RunJson(6, "#4"),
        RunJson(6, "#4")},
       {5, 3, 9, 6}},
      {{}, {RunJson(8, "#42"), RunJson(7, "#4 ")}, {}},
  };
  for (const auto& c : cases) {
    server_.SetReply(branch, 200, RunsJson(c.branch_runs));
    server_.SetReply(recent, 200, RunsJson(c.recent_runs));
    util::Result<std::vector<ci::workflowRun>> runs = ci::runsForPR(client_, 4, "feat");
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    EXPECT_EQ(Ids(runs.value()), c.ids);
  }
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{branch, recent, branch, recent}));
}

TEST_F(RunsTest, PullRequestRunsFailOnEitherList) {
  const std::string branch = std::string(kApi) + "/actions/runs?ref=refs%2Fheads%2Ffeat&limit=20";
  server_.SetReply(branch, 500, "down");
  EXPECT_EQ(ci::runsForPR(client_, 4, "feat").error().message(), "HTTP 500: down");
  // One request only: a failed branch list ends the query before the recent runs are asked for.
  EXPECT_EQ(server_.targets().size(), 1u);
  server_.SetReply(branch, 200, RunsJson({}));
  EXPECT_EQ(ci::runsForPR(client_, 4, "feat").error().message(),
            "HTTP 404: {\"message\":\"Not Found\"}");
}

TEST_F(RunsTest, RunByIndex) {
  const std::string target = std::string(kApi) + "/actions/runs?run_number=862&limit=1";
  server_.SetReply(target, 200, RunsJson({RunJson(1, "a"), RunJson(2, "b")}));
  util::Result<ci::workflowRun> run = ci::runByIndex(client_, 862);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().ID, 1);  // the first listed, whatever its number

  // An empty list in a 200 reply has to become an error, since there is no first run to return.
  server_.SetReply(target, 200, R"({"workflow_runs":[]})");
  EXPECT_EQ(ci::runByIndex(client_, 862).error().message(), "run 862 not found");
  EXPECT_EQ(server_.targets(), (std::vector<std::string>{target, target}));
}

TEST_F(RunsTest, PullRequestBranch) {
  server_.SetReply(std::string(kApi) + "/pulls/42", 200, R"({"head":{"ref":"feat/x"}})");
  server_.SetReply(std::string(kApi) + "/pulls/43", 200, R"({"title":"no head"})");
  // Merged, its branch deleted: the label still names the branch.
  server_.SetReply(std::string(kApi) + "/pulls/45", 200,
                   R"({"head":{"label":"feat/gone","ref":"refs/pull/45/head"}})");
  // 42 has a ref and no label; 45 has both, and its ref is no branch, so the label is used. A pull
  // request without a head gives an empty name, not an error; 44 has no reply set up and gives the
  // 404.
  EXPECT_EQ(ci::prBranch(client_, 42).value(), "feat/x");
  EXPECT_EQ(ci::prBranch(client_, 43).value(), "");
  EXPECT_EQ(ci::prBranch(client_, 45).value(), "feat/gone");
  EXPECT_EQ(ci::prBranch(client_, 44).error().message(), "HTTP 404: {\"message\":\"Not Found\"}");
}

TEST_F(RunsTest, TaskPagingStops) {
  const std::vector<int64_t> full_new(50, 500);  // 50 tasks of a newer run
  struct Page {
    std::vector<int64_t> runs;
    int64_t total = 100000;
  };
  struct Case {
    std::string name;
    std::vector<Page> pages;
    int requests;
    std::vector<int64_t> ids;
  };
  std::vector<int64_t> one_then_old(50, 300);
  one_then_old[0] = 400;
  const std::vector<int64_t> all_too_old(50, 299);  // more than 100 below 400
  std::vector<int64_t> rerun_last = full_new;
  // Judged by its last task alone, this page would end the search, as 12 is far more than 100
  // below 400; the other 49 tasks show that it must go on.
  rerun_last[49] = 12;  // a re-run of an old run, listed among the newest
  const std::vector<int64_t> at_limit(50, 300);  // exactly 100 below: go on
  // All cases look for run 400. Page totals default to 100000, so only cases that set a total can
  // end on it: 20 + 2 + 20 tasks reach 42 after the third page. Ten pages of 50 are the upper
  // bound, and running into it returns what was found, here nothing, without an error.
  const std::vector<Case> cases = {
      {"a page of runs more than 100 older ends the search",
       {{one_then_old}, {all_too_old}, {full_new}},
       2,
       {1000}},
      {"a re-run task at the end of a page does not end it",
       {{rerun_last}, {one_then_old}, {all_too_old}},
       3,
       {2000}},
      {"100 below is not yet too old", {{at_limit}, {{}}}, 2, {}},
      {"the total count ends the search", {{std::vector<int64_t>(50, 400), 50}, {full_new}}, 1,
       [] {
         std::vector<int64_t> ids;
         for (int i = 0; i < 50; ++i) ids.push_back(1000 + i);
         return ids;
       }()},
      {"pages shorter than asked for go on to the total",
       {{std::vector<int64_t>(20, 500), 42}, {{400, 500}, 42}, {std::vector<int64_t>(20, 500), 42},
        {full_new}},
       3,
       {2000}},
      {"500 tasks, no more", std::vector<Page>(11, Page{full_new}), 10, {}},
      {"empty page ends the search", {{full_new}, {{}}, {full_new}}, 2, {}},
  };
  for (const Case& c : cases) {
    // Each case has its own server: pages set for one case cannot answer in the next, and the
    // record of targets starts empty. The certificate variable has to follow, or it would still
    // name the one of another server.
    FakeForgejo server;
    setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
    const forgejo::forgejoClient client{server.host(), "ambrel/orvane", "tok", http_};
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      server.SetReply(TasksTarget(static_cast<int>(i) + 1), 200,
                      TaskPage(static_cast<int>(i) + 1, c.pages[i].runs, c.pages[i].total));
    }
    util::Result<std::vector<ci::ciTask>> tasks = ci::tasksForRun(client, 400);
    ASSERT_TRUE(tasks.ok()) << c.name << ": " << tasks.error().message();
    std::vector<int64_t> ids;
    for (const auto& task : tasks.value()) ids.push_back(task.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
    std::vector<std::string> targets;
    for (int page = 1; page <= c.requests; ++page) targets.push_back(TasksTarget(page));
    EXPECT_EQ(server.targets(), targets) << c.name;
  }
}

TEST_F(RunsTest, TasksOfSeveralPagesInOrder) {
  // Page 1 gives one task (1003), page 2 gives 49, since its entry 10 belongs to run 399, and page
  // 3 gives one (3000): 51 in all. The search ends after page 3 because 50 + 50 + 2 reaches its
  // total of 102.
  std::vector<int64_t> first(50, 401), second(50, 400);
  first[3] = 400;
  second[10] = 399;
  server_.SetReply(TasksTarget(1), 200, TaskPage(1, first));
  server_.SetReply(TasksTarget(2), 200, TaskPage(2, second));
  server_.SetReply(TasksTarget(3), 200, TaskPage(3, {400, 12}, 102));
  util::Result<std::vector<ci::ciTask>> tasks = ci::tasksForRun(client_, 400);
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks.value().size(), 51u);
  EXPECT_EQ(tasks.value().front().ID, 1003);
  EXPECT_EQ(tasks.value()[1].ID, 2000);
  EXPECT_EQ(tasks.value().back().ID, 3000);
  EXPECT_EQ(server_.targets().size(), 3u);
}

TEST_F(RunsTest, AFailedPageFailsTheQuery) {
  // Page 1 alone holds 50 matching tasks; they must not be returned as if they were the full list
  // when page 2 fails.
  server_.SetReply(TasksTarget(1), 200, TaskPage(1, std::vector<int64_t>(50, 400)));
  server_.SetReply(TasksTarget(2), 502, "<html>bad gateway</html>");
  EXPECT_EQ(ci::tasksForRun(client_, 400).error().message(), "HTTP 502: <html>bad gateway</html>");
}

TEST_F(RunsTest, ExtremeRunNumbersDoNotOverflow) {
  // INT64_MIN - 100 does not exist in 64 bits, so the test for too old runs must not compute the
  // wanted run minus 100. All 50 tasks match, and the empty second page ends the search.
  server_.SetReply(TasksTarget(1), 200, TaskPage(1, std::vector<int64_t>(50, INT64_MIN)));
  server_.SetReply(TasksTarget(2), 200, TaskPage(2, {}));
  util::Result<std::vector<ci::ciTask>> tasks = ci::tasksForRun(client_, INT64_MIN);
  ASSERT_TRUE(tasks.ok());
  EXPECT_EQ(tasks.value().size(), 50u);
  EXPECT_EQ(server_.targets().size(), 2u);
}

}  // namespace
