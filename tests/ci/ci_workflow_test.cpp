// `orvane ci workflow list` and `run` against a loopback Forgejo over HTTPS,
// and where the ci commands sit in the command tree.
#include "ci_fixture.h"

namespace {

using ci_test::CiCommandTest;
using ci_test::ExpectFailure;
using ci_test::kNoToken;
using ci_test::kToken;
using ci_test::kVersionTarget;
using test_support::ProcessResult;

// CiCommandTest cases put canned replies on the fixture's server_, start the command with Run,
// then check the exit code, the output and the requests that arrived. A reply has to be set before
// the Run that needs it, and a target without one is answered with 404 "Not Found". The request
// log grows across the runs of one test, so loops look at the last entry. CiTreeTest goes without
// the fixture and reads only help and error text.
constexpr char kListTarget[] = "/api/v1/repos/ambrel/orvane/contents/.forgejo/workflows";

// The name goes in unescaped, so callers pass the segment already percent-encoded where it needs
// it, such as "a%0Ab.yml" for "a\nb.yml".
std::string DispatchTarget(const std::string& file) {
  return "/api/v1/repos/ambrel/orvane/actions/workflows/" + file + "/dispatches";
}

TEST_F(CiCommandTest, WorkflowRunNeedsExactlyOneArgument) {
  // No token anywhere: the count is checked before any look-up.
  const std::map<std::string, std::optional<std::string>> no_token = {
      {"FORGEJO_TOKEN", std::nullopt}};
  ExpectFailure(Run({"ci", "workflow", "run"}, no_token), "accepts 1 arg(s), received 0");
  ExpectFailure(Run({"ci", "workflow", "run", "a.yml", "b.yml"}, no_token),
                "accepts 1 arg(s), received 2");
  // One argument passes the count check, so the missing token is the next thing to stop the
  // command.
  ExpectFailure(Run({"ci", "workflow", "run", "a.yml"}, no_token), kNoToken);
  // An empty token variable counts as no token, just like an unset one.
  ExpectFailure(Run({"ci", "workflow", "list"}, {{"FORGEJO_TOKEN", ""}}), kNoToken);
  // Not even the version request that a dispatch sends first may go out.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CiCommandTest, WorkflowRunDispatches) {
  const struct {
    std::vector<std::string> args;
    std::string file;
    std::string body;
    std::string out;
  } cases[] = {
      {{"ci.yml"},
       "ci.yml",
       R"({"ref":"main","return_run_info":true})",
       "Dispatched ci.yml on ref \"main\"\n"},
      {{"--ref", "feat/\"q\"\t<&>", "publish.yml"},
       "publish.yml",
       R"({"ref":"feat/\"q\"\t\u003c\u0026\u003e","return_run_info":true})",
       "Dispatched publish.yml on ref \"feat/\\\"q\\\"\\t<&>\"\n"},
  };
  for (const auto& c : cases) {
    server_.SetReply(DispatchTarget(c.file), 204, "");
    std::vector<std::string> args = {"ci", "workflow", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    // The dispatch is the last request, since a version request precedes it.
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, DispatchTarget(c.file));
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Accept"), "application/json");
  }
}

TEST_F(CiCommandTest, WorkflowRunFailures) {
  // The final newline here and the spaces around the 422 body below are kept in the expected
  // errors, so reply text must not be trimmed.
  server_.SetReply(DispatchTarget("gone.yml"), 404, "{\"message\":\"workflow not found\"}\n");
  server_.SetReply(DispatchTarget("odd.yml"), 422, "  spaced  ");
  ExpectFailure(Run({"ci", "workflow", "run", "gone.yml"}),
                "dispatching workflow: HTTP 404: {\"message\":\"workflow not found\"}\n");
  ExpectFailure(Run({"ci", "workflow", "run", "odd.yml"}),
                "dispatching workflow: HTTP 422:   spaced  ");
  // A control character in the file name is escaped into the path; the
  // server's answer decides.
  ExpectFailure(Run({"ci", "workflow", "run", "a\nb.yml"}),
                "dispatching workflow: HTTP 404: {\"message\":\"Not Found\"}");
  // The exact list shows that each run asks for the version afresh and sends a single dispatch,
  // with no retry after an error.
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{kVersionTarget, DispatchTarget("gone.yml"), kVersionTarget,
                                      DispatchTarget("odd.yml"), kVersionTarget,
                                      DispatchTarget("a%0Ab.yml")}));
}

// A slash becomes %2F so that a name cannot climb to another endpoint. "." and ".." hold no
// reserved character but would be resolved as dot segments, so their dots are encoded too. A
// percent sign is itself encoded: "%2F" in a name becomes "%252F", which decodes back to the same
// name and not to a slash.
TEST_F(CiCommandTest, WorkflowFileNameIsOnePathSegment) {
  const struct {
    std::string file;
    std::string segment;
  } cases[] = {
      {"ci.yml", "ci.yml"},
      {"../../../admin/users", "..%2F..%2F..%2Fadmin%2Fusers"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"x.yml/../../../../issues/9/comments?", "x.yml%2F..%2F..%2F..%2F..%2Fissues%2F9%2Fcomments%3F"},
      {"a b#c%2F.yml", "a%20b%23c%252F.yml"},
      {"caf\u00e9.yml", "caf%C3%A9.yml"},
  };
  for (const auto& c : cases) {
    // Only the encoded target gets a 204; another spelling would meet the 404 and fail the exit
    // code check.
    server_.SetReply(DispatchTarget(c.segment), 204, "");
    const ProcessResult run = Run({"ci", "workflow", "run", "--ref", "a/../b?c", c.file});
    EXPECT_EQ(run.exit_code, 0) << c.file << "\n" << run.err;
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, DispatchTarget(c.segment)) << c.file;
    // The ref travels in the body, never in the path.
    EXPECT_EQ(requests.back().body, R"({"ref":"a/../b?c","return_run_info":true})");
  }
}

TEST_F(CiCommandTest, AnErrorReplyIsQuotedUpToOneKibibyte) {
  // 5 << 20 is 5 * 1048576 = 5242880 bytes, the total the message must state after the first 1024.
  const std::string body = std::string(5 << 20, 'e');
  server_.SetReply(DispatchTarget("big.yml"), 422, body);
  ExpectFailure(Run({"ci", "workflow", "run", "big.yml"}),
                "dispatching workflow: HTTP 422: " + std::string(1024, 'e') +
                    " \u2026 (5242880 bytes in all)");
}

TEST_F(CiCommandTest, WorkflowList) {
  // With ".yaml" the name has 46 characters, more than the FILE column holds; it must be printed
  // whole, with one space before PATH.
  const std::string long_name(41, 'w');
  // A file, a directory and an entry with no type are all listed, so type does not filter.
  server_.SetReply(kListTarget, 200,
                   R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},)"
                   R"({"name":"shared","path":".forgejo/workflows/shared","type":"dir"},)"
                   R"({"name":")" +
                       long_name + R"(.yaml","path":"p","size":3}])");
  // Unlike run, list accepts a stray argument and ignores it.
  ProcessResult run = Run({"ci", "workflow", "list", "ignored-argument"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, R"(FILE                                     PATH
--------------------------------------------------------------------------------
ci.yml                                   .forgejo/workflows/ci.yml
shared                                   .forgejo/workflows/shared
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww.yaml p

(read from .forgejo/workflows)
)");
  const auto requests = server_.requests();
  // A single request means that list asks for no version and stops at the first directory that
  // answers.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kListTarget);
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("token ") + kToken);
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");

  // An empty array is still an answer: exit code 0, and the footer names the directory.
  server_.SetReply(kListTarget, 200, "[]");
  run = Run({"ci", "workflow", "list"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no workflows found\n\n(read from .forgejo/workflows)\n");

  // None of the three directories: the first one's answer is shown.
  server_.SetReply("/api/v1/repos/o/n/contents/.forgejo/workflows", 404,
                   "{\"message\":\"GetContentsOrList\"}");
  // The other two directories have no reply set and get the plain "Not Found", so the distinct
  // message tells whose answer is quoted.
  run = Run({"ci", "workflow", "list", "--repo", "o/n"});
  ExpectFailure(run,
                "listing workflows: no workflow directory (.forgejo/workflows, .gitea/workflows, "
                ".github/workflows): HTTP 404: {\"message\":\"GetContentsOrList\"}");
  EXPECT_EQ(run.out, "");
}

TEST(CiTreeTest, WorkflowSitsUnderCi) {
  ProcessResult run = test_support::RunOrvane({"ci", "workflow", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "Manage Forgejo Actions workflows\n\n"
            "Usage:\n  orvane ci workflow [command]\n\n"
            "Available Commands:\n"
            "  list        List all workflows in the repo\n"
            "  run         Dispatch a workflow_dispatch event\n\n"
            "Flags:\n  -h, --help   help for workflow\n\n"
            "Use \"orvane ci workflow [command] --help\" for more information about a command.\n");
  run = test_support::RunOrvane({"ci"});
  EXPECT_EQ(run.exit_code, 0);
  // Searching for both lines as one string also fixes their order, with nothing between them.
  EXPECT_NE(run.out.find("  logs        View Forgejo Actions run/task logs\n"
                         "  workflow    Manage Forgejo Actions workflows\n"),
            std::string::npos)
      << run.out;
  run = test_support::RunOrvane({"workflow"});
  EXPECT_EQ(run.exit_code, 1);
  // rfind from position 0 is a prefix test, so text after the quoted part may vary.
  EXPECT_EQ(run.err.rfind("Error: unknown command \"workflow\" for \"orvane\"", 0), 0u) << run.err;
}

}  // namespace
