// `agent wakeup --ci-details` run for real: a listener in a git worktree on
// branch feat/x, the Forgejo stand-in acting as a given version, and the
// kubectl stand-in serving zstd-compressed logs out of a fake pod.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/child_process.h"
#include "support/fake_forgejo.h"
#include "support/fake_peer.h"
#include "support/local_call.h"
#include "support/metrics_check.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/loopback_socket.h"

namespace {

using test_support::CallLocal;
using test_support::ChildProcess;
using test_support::FakeForgejo;
using test_support::FakeJob;
using test_support::FakePeer;
using test_support::FakeRepo;
using test_support::FakeRun;
using test_support::FakeTask;
using test_support::OrvaneArgv;
using test_support::ProcessResult;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::UnusedPort;

constexpr char kToken[] = "tok-secret-ci-details-5d2a";
constexpr int64_t kRunSeven = (int64_t{1} << 32) + 7;
constexpr int64_t kJobBase = int64_t{1} << 33;

std::string FailureEvent(const std::string& branch, const std::string& status = "failure") {
  return R"({"event":"action_run","repo":"ambrel/orvane","branch":")" + branch +
         R"(","status":")" + status + R"("})";
}

// Stored log rows: a UTC stamp, a blank, the text.
std::string Stamped(const std::vector<std::string>& rows) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += "2026-12-15T09:00:" + std::to_string(10 + i % 50) + ".1234567Z " + rows[i] + "\n";
  }
  return text;
}

std::vector<std::string> Rows(const std::string& prefix, int count) {
  std::vector<std::string> rows;
  for (int i = 1; i <= count; ++i) rows.push_back(prefix + " " + std::to_string(i));
  return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += (text.empty() ? "" : "\n") + row;
  return text;
}

// The build's second attempt: 100 rows, the last one with a line feed
// stored as the two characters \n, so only the last 80 are told.
std::vector<std::string> BuildRows() {
  std::vector<std::string> rows = Rows("compiling", 99);
  rows.push_back("error: expected ';' \\n   at main.cpp:3 \xe2\x9c\x97");
  return rows;
}
const std::vector<std::string> kTestRows = {"running 3 tests", "test parse ... FAILED",
                                            "1 failed"};

std::string PodPath(int64_t task) {
  char bucket[8];
  std::snprintf(bucket, sizeof bucket, "%02x", static_cast<unsigned>(task % 256));
  return "/data/gitea/actions_log/ambrel/orvane/" + std::string(bucket) + "/" +
         std::to_string(task) + ".log.zst";
}

// Branch feat/x: run 6 failed long ago, run 7 failed (build in its second
// attempt, test; lint passed), run 8 still runs. Run 5 on main failed too.
FakeRepo FailedRuns(int major, const std::string& version) {
  FakeRepo repo;
  repo.major = major;
  repo.version = version;
  repo.runs = {FakeRun{.id = kRunSeven - 2, .number = 5, .ref = "main", .status = "failure"},
               FakeRun{.id = kRunSeven - 1, .number = 6, .ref = "feat/x", .status = "failure"},
               FakeRun{.id = kRunSeven, .number = 7, .ref = "feat/x", .status = "failure"},
               FakeRun{.id = kRunSeven + 1, .number = 8, .ref = "feat/x", .status = "running"}};
  repo.tasks = {FakeTask{.id = 1998, .run_number = 5, .name = "build", .status = "failure"},
                FakeTask{.id = 1999, .run_number = 6, .name = "build", .status = "failure"},
                FakeTask{.id = 2000, .run_number = 7, .name = "build", .status = "failure"},
                FakeTask{.id = 2001, .run_number = 7, .name = "lint", .status = "success"},
                FakeTask{.id = 2002, .run_number = 7, .name = "build", .status = "failure"},
                FakeTask{.id = 2003, .run_number = 7, .name = "test", .status = "failure"},
                FakeTask{.id = 2004, .run_number = 8, .name = "build", .status = "running"}};
  repo.jobs = {
      FakeJob{.id = kJobBase + 1, .run_id = kRunSeven, .name = "build", .task_id = 2002,
              .status = "failure", .attempt = 2},
      FakeJob{.id = kJobBase + 2, .run_id = kRunSeven, .name = "lint", .task_id = 2001},
      FakeJob{.id = kJobBase + 3, .run_id = kRunSeven, .name = "test", .task_id = 2003,
              .status = "failure"},
      FakeJob{.id = kJobBase + 4, .run_id = kRunSeven + 1, .name = "build", .task_id = 2004,
              .status = "running"}};
  repo.logs[{kJobBase + 1, 0}] = Stamped(BuildRows());
  repo.logs[{kJobBase + 1, 1}] = Stamped({"first attempt"});
  repo.logs[{kJobBase + 3, 0}] = Stamped(kTestRows);
  return repo;
}

std::string RunSevenLine(const FakeRepo& repo, const std::string& host) {
  const std::vector<std::string> build = BuildRows();
  nlohmann::json failed = nlohmann::json::array();
  failed.push_back({{"log_tail", Joined({build.end() - 80, build.end()})},
                    {"name", "build"},
                    {"status", "failure"},
                    {"task_id", 2002}});
  failed.push_back(
      {{"log_tail", Joined(kTestRows)}, {"name", "test"}, {"status", "failure"}, {"task_id", 2003}});
  nlohmann::json line = {{"branch", "feat/x"},  {"event", "ci_failure"}, {"failed", failed},
                         {"run_number", 7},     {"workflow", "ci.yml"}};
  if (repo.major >= 12) {
    line["run_id"] = kRunSeven;
    line["url"] = "https://forgejo/ambrel/orvane/actions/runs/7";
  } else {
    line["url"] = "https://" + host + "/ambrel/orvane/actions/runs/7";  // known from tasks only
  }
  return "WAKEUP " + line.dump() + "\n";
}

// The lines of `text` that hold a ci_failure message.
std::vector<std::string> CiLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(pos, end - pos);
    if (line.find(R"("event":"ci_failure")") != std::string::npos) lines.push_back(line);
    pos = end;
  }
  return lines;
}

// Polls (bounded) until `done` holds.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string Ready(int port) { return "wakeup listener ready on :" + std::to_string(port) + "\n"; }

class CiDetailsTest : public ::testing::Test {
 protected:
  // A repository with one commit and a linked worktree on branch feat/x:
  // its .git is a file naming the worktree's own git directory.
  void SetUp() override {
    const std::string main_dir = trees_.MakeDirs("main");
    worktree_ = trees_.path() + "/orvane-feat-x";
    for (const std::vector<std::string>& git :
         std::vector<std::vector<std::string>>{
             {"git", "init", "-q", "-b", "main", main_dir},
             {"git", "-C", main_dir, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
              "--allow-empty", "-m", "start"},
             {"git", "-C", main_dir, "worktree", "add", "-q", "-b", "feat/x", worktree_}}) {
      const ProcessResult run = test_support::RunProcess(git);
      ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(worktree_ + "/.git"));
  }

  void TearDown() override {
    for (const std::string& stream : {listener_ ? listener_->Stdout() : "",
                                      listener_ ? listener_->Stderr() : ""}) {
      EXPECT_EQ(stream.find(kToken), std::string::npos) << "token in the listener's output";
    }
  }

  // The fake pod holds `text` zstd-compressed at `pod_path`.
  void PutLog(const std::string& pod_path, const std::string& text) {
    const std::string plain = work_.path() + "/plain.log";
    std::ofstream(plain) << text;
    pod_.MakeDirs(pod_path.substr(1, pod_path.rfind('/') - 1));
    const ProcessResult zstd =
        test_support::RunProcess({"zstd", "-q", "-f", plain, "-o", pod_.path() + pod_path});
    ASSERT_EQ(zstd.exit_code, 0) << zstd.err;
  }

  void Serve(FakeRepo repo) {
    PutLog(PodPath(2002), repo.logs.at({kJobBase + 1, 0}));
    PutLog(PodPath(2000), repo.logs.at({kJobBase + 1, 1}));
    PutLog(PodPath(2003), repo.logs.at({kJobBase + 3, 0}));
    server_.SetRepo(std::move(repo));
  }

  // Run 9 of feat/x, newer than 7: its one task was cancelled.
  void AddRunNine() {
    PutLog(PodPath(2005), Stamped({"cancelled by the user"}));
    server_.UpdateRepo([](FakeRepo& changed) {
      changed.runs.push_back(FakeRun{.id = kRunSeven + 2, .number = 9, .ref = "feat/x",
                                     .status = "failure"});
      changed.tasks.push_back(
          FakeTask{.id = 2005, .run_number = 9, .name = "build", .status = "cancelled"});
      changed.jobs.push_back(FakeJob{.id = kJobBase + 5, .run_id = kRunSeven + 2,
                                     .name = "build", .task_id = 2005, .status = "cancelled"});
      changed.logs[{kJobBase + 5, 0}] = Stamped({"cancelled by the user"});
    });
  }

  test_support::ProcessOptions Options(const std::string& path_first = "") {
    test_support::ProcessOptions options;
    const char* path = std::getenv("PATH");
    options.cwd = worktree_;
    options.env = {
        {"SSL_CERT_FILE", server_.cert_file()},
        {"HOME", home_.path()},
        {"FORGEJO_TOKEN", kToken},
        {"PATH", (path_first.empty() ? "" : path_first + ":") + FIXTURE_BIN_DIR + ":" +
                     (path != nullptr ? path : "/usr/bin:/bin")},
        {"FAKE_KUBECTL_ROOT", pod_.path()},
        {"NO_PROXY", "127.0.0.1"},
    };
    for (const auto& [name, value] : extra_env_) options.env[name] = value;
    return options;
  }

  // Starts the listener with --ci-details and `extra` flags.
  void Start(std::vector<std::string> extra = {}, const std::string& path_first = "") {
    std::vector<std::string> args = {"agent", "wakeup", "--all", "--ci-details", "--slot", "s",
                                     "--port", std::to_string(port_), "--url", "U",
                                     "--relay", relay_.url(), "--dispatcher-url", "", "--log-file", ""};
    if (std::find(extra.begin(), extra.end(), "--host") == extra.end()) {
      extra.insert(extra.end(), {"--host", server_.host()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    listener_ = std::make_unique<ChildProcess>(OrvaneArgv(args), Options(path_first));
    ASSERT_TRUE(listener_->WaitForStderr(Ready(port_))) << listener_->Stderr();
  }

  void Post(const std::string& body) { EXPECT_EQ(CallLocal(port_, "POST", "/wakeup", body).status, 200); }

  // Waits until the listener has written `count` ci_failure lines.
  bool WaitForCiLines(std::size_t count) {
    return Eventually([&] { return CiLines(listener_->Stdout()).size() >= count; });
  }

  int VersionRequests() const {
    int count = 0;
    for (const std::string& target : server_.targets()) count += target == "/api/v1/version";
    return count;
  }

  void Stop() {
    listener_->Signal(SIGTERM);
    ASSERT_EQ(listener_->Wait(), 0) << listener_->Stderr();
  }

  TempDir trees_;
  TempDir home_;
  TempDir pod_;
  TempDir work_;
  std::string worktree_;
  FakeForgejo server_;
  FakePeer relay_{{"/register"}};
  int port_ = UnusedPort();
  std::map<std::string, std::string> extra_env_;  // for the listener, over the usual
  std::unique_ptr<ChildProcess> listener_;
};

struct VersionCase {
  int major;
  std::string version;
  bool over_rest;
};

// Both tails, exactly, on a server whose logs come over REST and on older
// ones whose logs come out of the pod; then the same run delivered again
// is not told again, and a newer failed run is.
TEST_F(CiDetailsTest, FailedRunIsToldOnceWithBothTails) {
  for (const VersionCase& version : std::vector<VersionCase>{
           {16, "16.0.1+gitea-1.22.0", true}, {15, "15.0.0", false}, {11, "11.0.1", false}}) {
    SCOPED_TRACE(version.version);
    std::filesystem::remove_all(pod_.path() + "/data");
    const FakeRepo repo = FailedRuns(version.major, version.version);
    Serve(repo);
    port_ = UnusedPort();
    const std::size_t asked_before = server_.targets().size();
    Start();

    Post(FailureEvent("feat/x"));
    ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
    const std::string told = RunSevenLine(repo, server_.host());
    EXPECT_EQ(listener_->Stdout(), "WAKEUP " + FailureEvent("feat/x") + "\n" + told);
    const nlohmann::json pending = nlohmann::json::parse(CallLocal(port_, "GET", "/pending").body);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1].dump(), told.substr(7, told.size() - 8));

    // A repeated delivery of run 7's failure adds only its own line; a
    // newer failed run is told next.
    Post(FailureEvent("feat/x"));
    AddRunNine();
    Post(FailureEvent("feat/x"));
    ASSERT_TRUE(WaitForCiLines(2)) << listener_->Stderr();
    // Both reports count as complete; the listener's own messages count
    // with the events it received.
    std::map<std::string, double> metrics =
        test_support::ParseMetrics(CallLocal(port_, "GET", "/metrics").body);
    EXPECT_EQ(metrics[R"(orvane_wakeup_ci_reports_total{outcome="ok"})"], 2);
    EXPECT_EQ(metrics[R"(orvane_wakeup_ci_reports_total{outcome="error"})"], 0);
    EXPECT_EQ(metrics[R"(orvane_wakeup_messages_total{event="ci_failure"})"], 2);
    EXPECT_EQ(metrics[R"(orvane_wakeup_messages_total{event="action_run"})"], 3);
    Stop();
    const std::vector<std::string> lines = CiLines(listener_->Stdout());
    ASSERT_EQ(lines.size(), 2u) << listener_->Stdout();
    EXPECT_EQ(lines[0], told);
    const nlohmann::json nine = nlohmann::json::parse(lines[1].substr(7));
    EXPECT_EQ(nine["run_number"], 9);
    EXPECT_EQ(nine["failed"][0]["log_tail"], "cancelled by the user");
    EXPECT_EQ(nine["failed"][0]["status"], "cancelled");
    EXPECT_EQ(nine.contains("error"), false) << nine;
    bool asked_jobs = false;
    const std::vector<std::string> targets = server_.targets();
    for (std::size_t i = asked_before; i < targets.size(); ++i) {
      asked_jobs = asked_jobs || targets[i].find("/jobs") != std::string::npos;
    }
    EXPECT_EQ(asked_jobs, version.over_rest);
  }
}

// Only a failure of the branch checked out now is looked up: another
// branch, good news and other events cost no request. The branch is read
// at each event, so a switch is followed.
TEST_F(CiDetailsTest, OnlyAFailureOfTheCheckedOutBranchIsLookedUp) {
  Serve(FailedRuns(16, "16.0.1"));
  Start();
  for (const std::string& body :
       {FailureEvent("main"), FailureEvent("feat/x", "success"), FailureEvent("feat/x", "recover"),
        FailureEvent("feat"), std::string(R"({"event":"dispatch","branch":"feat/x"})"),
        std::string("not json")}) {
    Post(body);
  }
  // Lookups run in order, so once this one is told none came before it.
  Post(FailureEvent("feat/x", "cancelled"));
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  EXPECT_EQ(VersionRequests(), 1);

  const ProcessResult switched =
      test_support::RunProcess({"git", "-C", worktree_, "checkout", "-q", "-b", "feat/y"});
  ASSERT_EQ(switched.exit_code, 0) << switched.err;
  Post(FailureEvent("feat/x"));  // no longer this worktree's branch
  server_.UpdateRepo([](FakeRepo& changed) {
    changed.runs.push_back(FakeRun{.id = 77, .number = 10, .ref = "feat/y", .status = "failure"});
  });
  Post(FailureEvent("feat/y"));
  ASSERT_TRUE(WaitForCiLines(2)) << listener_->Stderr();
  Stop();
  EXPECT_EQ(VersionRequests(), 2);
  const nlohmann::json ten = nlohmann::json::parse(CiLines(listener_->Stdout())[1].substr(7));
  EXPECT_EQ(ten["branch"], "feat/y");
  EXPECT_EQ(ten["run_number"], 10);
  EXPECT_EQ(ten["error"], "no failed task found in run 10");
}

// --ci-branch names the branch, whatever is checked out.
TEST_F(CiDetailsTest, CiBranchOverridesTheWorktree) {
  Serve(FailedRuns(16, "16.0.1"));
  Start({"--ci-branch", "main"});
  Post(FailureEvent("feat/x"));
  Post(FailureEvent("main"));
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  Stop();
  EXPECT_EQ(VersionRequests(), 1);
  const nlohmann::json five = nlohmann::json::parse(CiLines(listener_->Stdout())[0].substr(7));
  EXPECT_EQ(five["branch"], "main");
  EXPECT_EQ(five["run_number"], 5);
}

// Failed lookups are told with what is known, and the listener goes on
// serving; nothing was told, so a repeated delivery looks again.
TEST_F(CiDetailsTest, FailedLookupsAreToldAndServingGoesOn) {
  const test_support::LoopbackSocket down(test_support::LoopbackSocket::Mode::kRefusing);
  Start({"--host", "127.0.0.1:" + std::to_string(down.port())});
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  EXPECT_EQ(CallLocal(port_, "GET", "/healthz").body, "{\"slot\":\"s\",\"status\":\"ok\"}\n");
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(2)) << listener_->Stderr();
  Stop();
  for (const std::string& line : CiLines(listener_->Stdout())) {
    const nlohmann::json told = nlohmann::json::parse(line.substr(7));
    EXPECT_EQ(told.size(), 3u) << told;
    EXPECT_EQ(told["branch"], "feat/x");
    const std::string error = told["error"];
    EXPECT_TRUE(error.starts_with("fetching version: ")) << error;
    EXPECT_NE(error.find(std::to_string(down.port())), std::string::npos) << error;
  }
}

TEST_F(CiDetailsTest, MissingRunAndMissingLogAreTold) {
  // No run of the branch at all.
  FakeRepo empty;
  empty.version = "16.0.0";
  server_.SetRepo(empty);
  Start();
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  EXPECT_EQ(CiLines(listener_->Stdout())[0],
            R"(WAKEUP {"branch":"feat/x","error":"no finished run of branch \"feat/x\"","event":"ci_failure"})"
            "\n");

  // A v15 pod without one of the logs: the other is still told.
  Serve(FailedRuns(15, "15.0.0"));
  std::filesystem::remove(pod_.path() + PodPath(2003));
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(2)) << listener_->Stderr();
  // Both reports carry an error.
  std::map<std::string, double> metrics =
      test_support::ParseMetrics(CallLocal(port_, "GET", "/metrics").body);
  EXPECT_EQ(metrics[R"(orvane_wakeup_ci_reports_total{outcome="ok"})"], 0);
  EXPECT_EQ(metrics[R"(orvane_wakeup_ci_reports_total{outcome="error"})"], 2);
  Stop();
  const nlohmann::json told = nlohmann::json::parse(CiLines(listener_->Stdout())[1].substr(7));
  EXPECT_EQ(told["run_number"], 7);
  EXPECT_EQ(told["failed"][0]["log_tail"].get<std::string>().substr(0, 12), "compiling 21");
  const std::string task_error = told["failed"][1]["error"];
  EXPECT_TRUE(task_error.starts_with("kubectl exec cat " + PodPath(2003) + ": exit status 1"))
      << task_error;
  EXPECT_EQ(told["failed"][1].contains("log_tail"), false);
  EXPECT_EQ(told["error"], "task 2003: " + task_error);
}

// Peak resident memory of a process, in KiB, from /proc.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Logs far larger than memory should hold, out of a v15 pod: one line of
// 200 MiB of "<" (six bytes each in the message), and 1 GiB of short lines.
// Each task is told in at most 16 KiB, with the end of its log, and the
// listener stays small.
TEST_F(CiDetailsTest, HugeLogsAreToldInBoundedBytes) {
  Serve(FailedRuns(15, "15.0.0"));
  const std::string one_line = pod_.path() + PodPath(2002);
  const std::string many_lines = pod_.path() + PodPath(2003);
  const ProcessResult made = test_support::RunProcess(
      {"sh", "-c",
       "{ printf '2026-12-15T09:00:01.1234567Z start '; head -c 209715200 /dev/zero | tr '\\0' '<';"
       "  printf ' the end\\n'; } | zstd -q -1 -f -o '" + one_line + "' &&"
       "{ yes '2026-12-15T09:00:01.1234567Z compiling src/dispatcher/intake.cpp with the usual "
       "flags, nothing to see' | head -n 10600000; printf 'error: the last line\\n'; } |"
       " zstd -q -1 -f -o '" + many_lines + "'"},
      test_support::ProcessOptions{.timeout = std::chrono::seconds(120)});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Start();
  // AddressSanitizer's shadow memory alone takes tens of MiB: there the
  // bound is on the growth.
#if defined(__SANITIZE_ADDRESS__)
  const long base_kib = PeakResidentKiB(listener_->pid());
#else
  const long base_kib = 0;
#endif
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  const long peak_kib = PeakResidentKiB(listener_->pid());
  Stop();
  const std::string line = CiLines(listener_->Stdout())[0];
  EXPECT_LE(line.size(), std::size_t{2} * (16 << 10)) << line.substr(0, 200);
  const nlohmann::json told = nlohmann::json::parse(line.substr(7));
  ASSERT_EQ(told["failed"].size(), 2u) << told.dump().substr(0, 500);
  EXPECT_FALSE(told.contains("error")) << told["error"];
  const std::string single = told["failed"][0]["log_tail"];
  EXPECT_TRUE(single.starts_with("start <<<")) << single.substr(0, 40);
  EXPECT_NE(single.find(" bytes cut \u2026]<<<"), std::string::npos);
  EXPECT_TRUE(single.ends_with("<<< the end")) << single.substr(single.size() - 40);
  const std::string many = told["failed"][1]["log_tail"];
  EXPECT_TRUE(many.ends_with("nothing to see\nerror: the last line")) << many.substr(0, 200);
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 79);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib - base_kib, 64 * 1024);
  RecordProperty("listener_peak_kib", std::to_string(peak_kib));
}

class SlowKubectlTest : public CiDetailsTest {
 protected:
  // A kubectl that says it was called, then waits for the test to let it
  // go on (for at most a minute, so that it never outlives a failed test
  // for long).
  void SetUp() override {
    CiDetailsTest::SetUp();
    std::ofstream(bin_ + "/kubectl")
        << "#!/bin/sh\n: >'" << started_ << "'\ni=0\nwhile [ ! -e '" << release_
        << "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexec '" << FIXTURE_BIN_DIR
        << "/kubectl' \"$@\"\n";
    std::filesystem::permissions(bin_ + "/kubectl", std::filesystem::perms::owner_all);
    Serve(FailedRuns(15, "15.0.0"));
    Start({}, bin_);
    Post(FailureEvent("feat/x"));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(started_); }));
  }
  void TearDown() override {
    std::ofstream(release_) << "";
    CiDetailsTest::TearDown();
  }

  std::string bin_ = work_.MakeDirs("slow-bin");
  std::string started_ = work_.path() + "/kubectl-started";
  std::string release_ = work_.path() + "/kubectl-release";
};

// A lookup held up (here in kubectl) keeps no request waiting.
TEST_F(SlowKubectlTest, ServingGoesOnDuringASlowLookup) {

  EXPECT_EQ(CallLocal(port_, "GET", "/healthz").body, "{\"slot\":\"s\",\"status\":\"ok\"}\n");
  Post(R"({"event":"dispatch"})");
  EXPECT_EQ(CallLocal(port_, "GET", "/pending").body,
            "[" + FailureEvent("feat/x") + R"(,{"event":"dispatch"}])" + "\n");
  EXPECT_TRUE(CiLines(listener_->Stdout()).empty());

  std::ofstream(release_) << "";
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  Stop();
  EXPECT_EQ(CiLines(listener_->Stdout())[0],
            RunSevenLine(FailedRuns(15, "15.0.0"), server_.host()));
}

// A lookup still held at exit does not keep the listener from ending once
// the requests' grace is over.
TEST_F(SlowKubectlTest, ExitDoesNotWaitForAHeldLookup) {
  listener_->Signal(SIGTERM);
  ASSERT_EQ(listener_->Wait(std::chrono::seconds(20)), 0) << listener_->Stderr();
  EXPECT_TRUE(listener_->Stderr().ends_with("deregistered\n"
                                            "warning: CI lookup still running at exit; abandoned\n"))
      << listener_->Stderr();
  EXPECT_EQ(listener_->Stdout(), "WAKEUP " + FailureEvent("feat/x") + "\n");
}

// A kubectl that never ends is cut off at the lookup's time-out (shortened
// here): the run is told with the reason, and later lookups go ahead.
class HungKubectlTest : public SlowKubectlTest {
 protected:
  void SetUp() override {
    extra_env_["ORVANE_CI_LOOKUP_TIMEOUT_MS"] = "300";
    SlowKubectlTest::SetUp();
  }
};

TEST_F(HungKubectlTest, LookupIsCutOffAndTheNextOneGoesAhead) {
  ASSERT_TRUE(WaitForCiLines(1)) << listener_->Stderr();
  const nlohmann::json cut = nlohmann::json::parse(CiLines(listener_->Stdout())[0].substr(7));
  EXPECT_EQ(cut["run_number"], 7);
  ASSERT_EQ(cut["failed"].size(), 2u) << cut.dump();
  for (const nlohmann::json& task : cut["failed"]) {
    EXPECT_EQ(task["error"], "kubectl exec cat " + PodPath(task["task_id"]) +
                                 ": timed out after 300ms");
  }

  // The next failure is looked up, and a kubectl that answers is heard.
  std::ofstream(release_) << "";
  AddRunNine();
  Post(FailureEvent("feat/x"));
  ASSERT_TRUE(WaitForCiLines(2)) << listener_->Stderr();
  Stop();
  const nlohmann::json nine = nlohmann::json::parse(CiLines(listener_->Stdout())[1].substr(7));
  EXPECT_EQ(nine["run_number"], 9);
  EXPECT_EQ(nine["failed"][0]["log_tail"], "cancelled by the user");
}

TEST_F(CiDetailsTest, NoTokenFailsStartUpLikeTheCiCommands) {
  test_support::ProcessOptions options = Options();
  options.env["FORGEJO_TOKEN"] = std::nullopt;
  const ProcessResult run = test_support::RunOrvane(
      {"agent", "wakeup", "--all", "--ci-details", "--port", std::to_string(port_), "--url", "U",
       "--relay", relay_.url(), "--host", server_.host()},
      options);
  EXPECT_EQ(run.exit_code, 1);
  const std::string message = "no token found; set FORGEJO_TOKEN or configure tea";
  EXPECT_EQ(run.err.rfind("Error: " + message + "\nUsage:", 0), 0u) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n" + message + "\n")) << run.err;
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
