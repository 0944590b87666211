// The --json documents, byte for byte.
#include "ci/json_output.h"

#include <gtest/gtest.h>

namespace {

// Compares the output of RunsJson, TasksJson and WorkflowsJson as whole strings, which fixes key
// order, escaping and the final newline along with the values. Runs sets a fully filled run beside
// a sparse one read from tasks, to show which gaps become null and which stay empty strings. The
// second test does the same for a task and a workflow directory.
TEST(JsonOutputTest, Runs) {
  ci::workflowRun full;
  // This is 2^32 + 5; cut to 32 bits it would print as 5.
  full.ID = 4294967301;
  full.IndexInRepo = 12;
  full.PrettyRef = "feat/<x>";
  full.Title = "Fix \"it\"";
  full.Status = "failure";
  full.Event = "push";
  full.HTMLURL = "https://f/o/r/actions/runs/12";
  full.WorkflowID = "ci.yml";
  full.Created = "2026-12-15T10:00:00+01:00";
  ci::workflowRun from_tasks;
  from_tasks.IndexInRepo = 11;
  from_tasks.PrettyRef = "#7";
  from_tasks.Event = "pull_request";
  // Text that does not parse as a time comes out as null, not as the raw string.
  from_tasks.Created = "not a time";
  from_tasks.FromTasks = true;
  const ci::runListing listing{{full, from_tasks}, ci::ListingSource::kTasksOnly};
  EXPECT_EQ(
      ci::RunsJson("feat/<x>", 7, listing),
      R"({"branch":"feat/\u003cx\u003e","pr":7,"runs":[)"
      R"({"id":4294967301,"run_number":12,"status":"failure","event":"push","branch":"feat/\u003cx\u003e",)"
      R"("title":"Fix \"it\"","workflow":"ci.yml","created":"2026-12-15T10:00:00+01:00",)"
      R"("url":"https://f/o/r/actions/runs/12"},)"
      R"({"id":null,"run_number":11,"status":null,"event":"pull_request","branch":"#7","title":"",)"
      R"("workflow":"","created":null,"url":""}]})"
      "\n");
  // An empty listing still has a "runs" array, so readers can loop without a null check.
  EXPECT_EQ(ci::RunsJson("main", 0, ci::runListing{}), "{\"branch\":\"main\",\"pr\":0,\"runs\":[]}\n");
}

TEST(JsonOutputTest, TasksAndWorkflows) {
  // The fraction .500 is printed as .5, and the start time left unset becomes null.
  const ci::ciTask task{.ID = 8589934593,
                        .Name = "build",
                        .RunNumber = 3,
                        .HeadBranch = "main",
                        .Status = "success",
                        .DisplayTitle = "t",
                        .Event = "push",
                        .WorkflowID = "ci.yml",
                        .CreatedAt = "2026-12-15T10:00:00.500Z"};
  EXPECT_EQ(ci::TasksJson(3, {task}),
            R"({"run_number":3,"tasks":[{"id":8589934593,"name":"build","run_number":3,)"
            R"("status":"success","event":"push","branch":"main","title":"t","workflow":"ci.yml",)"
            R"("created":"2026-12-15T10:00:00.5Z","started":null}]})"
            "\n");
  EXPECT_EQ(ci::WorkflowsJson({".gitea/workflows", {{"a.yml", ".gitea/workflows/a.yml"}}}),
            R"({"directory":".gitea/workflows","workflows":[{"name":"a.yml","path":".gitea/workflows/a.yml"}]})"
            "\n");
}

}  // namespace
