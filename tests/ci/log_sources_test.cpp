// Where `orvane ci logs` and `ci workflow` turn before and without the
// network: the token first, the version only where it explains something,
// and the pod's log files for a user whose API does not answer, streamed.
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "ci_fixture.h"
#include "support/loopback_socket.h"

namespace {

using ci_test::CiCommandTest;
using ci_test::ExpectFailure;
using ci_test::kNoToken;
using ci_test::kVersionTarget;
using test_support::LoopbackSocket;
using test_support::ProcessResult;

constexpr char kLogPath[] = "/data/gitea/actions_log/ambrel/orvane/2e/1326.log.zst";
constexpr char kFallback[] = "); reading logs out of the pod with kubectl\n";
constexpr char kNotFound[] = R"({"message":"Not Found"})";

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// True when a connection waits on the listening socket.
bool ConnectionPending(const LoopbackSocket& socket) {
  pollfd fd{socket.fd(), POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

TEST_F(CiCommandTest, NoTokenIsToldBeforeAnyConnection) {
  const LoopbackSocket silent(LoopbackSocket::Mode::kListening);
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"ci", "logs"},
           {"ci", "logs", "--task", "1326", "--logs"},
           {"ci", "logs", "--run", "5", "--logs"},
           {"ci", "logs", "--pr", "3"},
           {"ci", "logs", "--follow", "--run", "5"},
           {"ci", "workflow", "list"},
           {"ci", "workflow", "run", "ci.yml"}}) {
    const ProcessResult run =
        Run(Args(form, {"--host", host}), {{"FORGEJO_TOKEN", std::nullopt}}, false);
    ExpectFailure(run, kNoToken);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(ConnectionPending(silent)) << ::testing::PrintToString(form);
  }
  EXPECT_TRUE(KubectlCalls().empty());
}

// On a server that has the runs listing a 404 is the repository's, not the
// version's; before the version is known, a 404 of the tasks asks it and a
// server too old is named.
TEST_F(CiCommandTest, A404ExplainsTheVersionOnlyWhereTheVersionLacksTheEndpoint) {
  const struct {
    std::string version;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"15.0.1+gitea-1.22.0", {}, std::string("fetching runs: HTTP 404: ") + kNotFound},
      {"16.0.0+gitea-1.22.0", {}, std::string("fetching runs: HTTP 404: ") + kNotFound},
      {"16.0.0+gitea-1.22.0", {"--branch", "b"}, std::string("fetching runs: HTTP 404: ") + kNotFound},
      {"7.0.5+gitea-1.21.0", {"--run", "5"},
       "this Forgejo (v7.0.5) is older than v8, the oldest version the ci commands support"},
      {"7.0.5+gitea-1.21.0", {"--run", "5", "--logs"},
       "this Forgejo (v7.0.5) is older than v8, the oldest version the ci commands support"},
      {"8.0.3+gitea-1.21.0", {"--run", "5"}, std::string("fetching tasks: HTTP 404: ") + kNotFound},
  };
  for (const auto& c : cases) {
    server_.SetReply(kVersionTarget, 200, R"({"version":")" + c.version + R"("})");
    const std::size_t before = server_.targets().size();
    const ProcessResult run = Run(Args({"ci", "logs"}, c.args));
    ExpectFailure(run, c.error);
    EXPECT_EQ(run.out, "");
    // The version is asked once at most.
    int asked = 0;
    const auto targets = server_.targets();
    for (std::size_t i = before; i < targets.size(); ++i) asked += targets[i] == kVersionTarget;
    EXPECT_EQ(asked, 1) << c.version;
  }
}

// Where the version cannot be learned, one task's log comes out of the pod
// as before the version mattered, with one line on standard error.
TEST_F(CiCommandTest, ATaskLogWithoutAVersionComesOutOfThePod) {
  const std::string log = "line 1\nline 2 \xe2\x9c\x93\nno newline at end";
  PutLog(kLogPath, log);
  const LoopbackSocket refusing(LoopbackSocket::Mode::kRefusing);
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  const struct {
    std::string host;                    // "" for the stand-in
    int status;                          // of the version's answer
    std::string body;
    std::string why;                     // the stderr line's reason, or its start
  } cases[] = {
      {refused, 0, "", "asking the server's version: "},
      {"", 403, R"({"message":"sign in required"})", "/api/v1/version answered no version"},
      {"", 200, R"({"version":"development"})", "/api/v1/version answered \"development\""},
  };
  for (const auto& c : cases) {
    if (c.status != 0) server_.SetReply(kVersionTarget, c.status, c.body);
    std::vector<std::string> args = {"ci", "logs", "--task", "1326", "--logs"};
    if (!c.host.empty()) args.insert(args.end(), {"--host", c.host});
    const ProcessResult run = Run(args, {}, c.host.empty());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, log);
    const std::string start = "the server's version is not known (" + c.why;
    EXPECT_TRUE(run.err.starts_with(start)) << run.err;
    EXPECT_TRUE(run.err.ends_with(kFallback)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    if (!c.host.empty()) {
      EXPECT_NE(run.err.find(std::to_string(refusing.port())), std::string::npos);
    }
  }
  // --via rest insists on the API.
  const ProcessResult insisted =
      Run({"ci", "logs", "--task", "1326", "--logs", "--via", "rest", "--host", refused}, {}, false);
  EXPECT_EQ(insisted.exit_code, 1);
  EXPECT_NE(insisted.err.find("Error: asking the server's version: "), std::string::npos)
      << insisted.err;
  EXPECT_EQ(insisted.out, "");
}

// A stand-in kubectl that sends the first half of the compressed file,
// then exits with `exit_code`.
class HalfLogTest : public CiCommandTest {
 protected:
  void WriteHalfKubectl(int exit_code) {
    std::ofstream(bin_ + "/kubectl")
        << "#!/bin/sh\nfor arg; do path=$arg; done\nfile=\"$FAKE_KUBECTL_ROOT$path\"\n"
           "head -c $(( $(stat -c %s \"$file\") / 2 )) \"$file\"\nexit "
        << exit_code << "\n";
    std::filesystem::permissions(bin_ + "/kubectl", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::optional<std::string>> Env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }

  std::string bin_ = work_.MakeDirs("half-bin");
};

// Lines of varied content, so that half the compressed bytes hold about
// half the text.
std::string VariedLog(std::size_t size) {
  std::string text;
  uint64_t state = 0x9E3779B97F4A7C15u;
  char line[128];
  for (int n = 0; text.size() < size; ++n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text.append(line, static_cast<std::size_t>(std::snprintf(
                          line, sizeof line, "2026-12-15T10:00:00.%07dZ step %d: %016llx\n",
                          n % 10000000, n % 13, static_cast<unsigned long long>(state))));
  }
  return text;
}

TEST_F(HalfLogTest, ALogCutHalfwayKeepsWhatArrivedAndSaysHowMuch) {
  const std::string log = VariedLog(8 << 20);
  PutLog(kLogPath, log);
  server_.SetReply("/api/v1/repos/ambrel/orvane/actions/tasks?limit=50&page=1", 200,
                   R"({"workflow_runs":[{"id":1326,"name":"build","run_number":7,"status":"failure"}],"total_count":1})");
  const struct {
    int kubectl_exit;
    std::vector<std::string> args;
    std::string cause;
    std::string before;  // printed before the log
  } cases[] = {
      {1, {"--task", "1326"}, std::string("kubectl exec cat ") + kLogPath + ": exit status 1", ""},
      {0, {"--task", "1326"}, "zstd decompress: exit status 1", ""},
      {1, {"--run", "7"}, std::string("kubectl exec cat ") + kLogPath + ": exit status 1",
       "=== Task 1326: build [failure] ===\n"},
  };
  for (const auto& c : cases) {
    WriteHalfKubectl(c.kubectl_exit);
    const ProcessResult run = Run(Args({"ci", "logs", "--logs"}, c.args), Env());
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_TRUE(run.out.starts_with(c.before)) << run.err;
    const std::string printed = run.out.substr(c.before.size());
    // A prefix of the log, about half of it: zstd holds back at most a block.
    EXPECT_TRUE(log.starts_with(printed));
    EXPECT_GT(printed.size(), log.size() / 2 - (1 << 20));
    EXPECT_LT(printed.size(), log.size() / 2 + (1 << 20));
    ExpectFailure(run, "the log of task 1326 broke off after " + std::to_string(printed.size()) +
                           " bytes: " + c.cause);
  }
}

}  // namespace
