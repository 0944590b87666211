#include "ci/task_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ci {
namespace {

using test_support::ReadFile;
using test_support::TempDir;

constexpr const char* kPrefix = "/data/gitea/actions_log";
constexpr const char* kRepo = "ambrel/orvane";

// The directory is the id modulo 256 in hex, two wide: 1326 = 5 * 256 + 46 gives 2e. 4294967297 is
// 2^32 + 1 and needs 64-bit arithmetic to come out right in the file name.
TEST(TaskLogPathTest, FollowsForgejoLayout) {
  struct Case {
    std::string prefix;
    int64_t id;
    std::string path;
  };
  const Case cases[] = {
      {kPrefix, 1326, "/data/gitea/actions_log/ambrel/orvane/2e/1326.log.zst"},
      {kPrefix, 255, "/data/gitea/actions_log/ambrel/orvane/ff/255.log.zst"},
      {kPrefix, 256, "/data/gitea/actions_log/ambrel/orvane/00/256.log.zst"},
      {kPrefix, 5, "/data/gitea/actions_log/ambrel/orvane/05/5.log.zst"},
      {kPrefix, 0, "/data/gitea/actions_log/ambrel/orvane/00/0.log.zst"},
      {kPrefix, 4294967297, "/data/gitea/actions_log/ambrel/orvane/01/4294967297.log.zst"},
      // A trailing slash is kept, doubled.
      {"/logs/", 5, "/logs//ambrel/orvane/05/5.log.zst"},
      // The remainder of a negative id is negative; the width of two counts
      // its sign.
      {kPrefix, -1, "/data/gitea/actions_log/ambrel/orvane/-1/-1.log.zst"},
      {kPrefix, -44, "/data/gitea/actions_log/ambrel/orvane/-2c/-44.log.zst"},
      {kPrefix, -256, "/data/gitea/actions_log/ambrel/orvane/00/-256.log.zst"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taskLogPath(c.prefix, kRepo, c.id), c.path) << c.id;
  }
}

// Redirects this process's standard error into a file while alive.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // O_CLOEXEC holds for fd but not for the copy at descriptor 2, so child processes inherit the
    // redirected standard error and their messages are captured as well.
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Restores standard error and returns what was written to it.
  std::string Finish() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // Finish and the destructor both end here; -1 makes the second call do nothing. The flush
    // below comes before dup2, so buffered text still goes to the file.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::optional<std::string> GetEnv(const char* name) {
  // The value is copied because a later setenv may overwrite what getenv points to.
  const char* value = getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Puts the stand-in kubectl first on PATH, serving files from a temporary
// directory and recording its arguments; restores the environment after.
class FetchTaskLogsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) saved_.emplace_back(name, GetEnv(name));
    SetEnv("PATH", std::string(FIXTURE_BIN_DIR) + ":" + GetEnv("PATH").value_or("/usr/bin:/bin"));
    SetEnv("FAKE_KUBECTL_ROOT", dir_.path() + "/pod");
    SetEnv("FAKE_KUBECTL_LOG", dir_.path() + "/kubectl-args");
    SetEnv("FAKE_KUBECTL_STDERR", std::nullopt);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) SetEnv(name, value);
  }

  // Stores `bytes` at `path` inside the pod.
  void PutInPod(const std::string& path, const std::string& bytes) {
    // The path starts with a slash, so none is added after pod. The directories must exist before
    // the write, as ofstream creates only the file.
    const std::string full = dir_.path() + "/pod" + path;
    dir_.MakeDirs("pod" + path.substr(0, path.rfind('/')));
    std::ofstream(full, std::ios::binary) << bytes;
  }

  // Stores `text` compressed by the real zstd as task `id`'s log.
  void PutLog(int64_t id, const std::string& text) {
    test_support::ProcessOptions options;
    options.stdin_text = text;
    options.timeout = std::chrono::seconds(120);
    const test_support::ProcessResult zstd =
        test_support::RunProcess({"zstd", "-q", "-c", "-"}, options);
    ASSERT_EQ(zstd.exit_code, 0) << zstd.err;
    PutInPod(taskLogPath(kPrefix, kRepo, id), zstd.out);
  }

  // Every kubectl invocation so far, each argument followed by "|".
  std::vector<std::string> KubectlCalls() {
    std::vector<std::string> calls;
    std::string call;
    // In the record a NUL ends each argument and a line feed ends the call. An empty argument thus
    // shows as two bars in a row, and text after the last line feed is not returned.
    for (char c : ReadFile(dir_.path() + "/kubectl-args")) {
      if (c == '\n') {
        calls.push_back(call);
        call.clear();
      } else {
        call += c == '\0' ? '|' : c;
      }
    }
    return calls;
  }

  TempDir dir_;

 private:
  // A variable that SetUp or a test changes must be listed here, or TearDown does not restore it.
  static constexpr const char* kVariables[] = {"PATH", "FAKE_KUBECTL_ROOT", "FAKE_KUBECTL_LOG",
                                               "FAKE_KUBECTL_STDERR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(FetchTaskLogsTest, RunsKubectlWithExactlyTheseArguments) {
  struct Case {
    std::string container;
    std::string call;
  };
  const Case cases[] = {
      {"forgejo", "exec|-n|dev|deployment/forgejo|-c|forgejo|--|cat|"
                  "/data/gitea/actions_log/ambrel/orvane/2e/1326.log.zst|"},
      {"", "exec|-n|dev|deployment/forgejo|-c||--|cat|"
           "/data/gitea/actions_log/ambrel/orvane/2e/1326.log.zst|"},
  };
  PutLog(1326, "line one\nline two");
  for (const Case& c : cases) {
    // Drops the record of the previous case, so that exactly one call is expected. An empty
    // container name is still passed as an argument of its own, seen as -c||.
    std::remove((dir_.path() + "/kubectl-args").c_str());
    util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", c.container, kPrefix, kRepo, 1326);
    ASSERT_TRUE(log.ok()) << log.error().message();
    EXPECT_EQ(log.value().text(), "line one\nline two");
    EXPECT_EQ(KubectlCalls(), std::vector<std::string>{c.call});
  }
}

TEST_F(FetchTaskLogsTest, KubectlFailureShowsItsMessageAndNamesThePath) {
  StderrCapture err(dir_.path() + "/stderr");
  util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", "forgejo", kPrefix, kRepo, 7);
  const std::string shown = err.Finish();
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message(),
            "kubectl exec cat /data/gitea/actions_log/ambrel/orvane/07/7.log.zst: exit status 1");
  EXPECT_EQ(shown, "cat: /data/gitea/actions_log/ambrel/orvane/07/7.log.zst: "
                   "No such file or directory\n");
}

TEST_F(FetchTaskLogsTest, KubectlWarningsPassThroughOnSuccess) {
  PutLog(9, "ok\n");
  SetEnv("FAKE_KUBECTL_STDERR", "Defaulted container \"forgejo\"");
  StderrCapture err(dir_.path() + "/stderr");
  util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", "forgejo", kPrefix, kRepo, 9);
  const std::string shown = err.Finish();
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(log.value().text(), "ok\n");
  EXPECT_EQ(shown, "Defaulted container \"forgejo\"\n");
}

TEST_F(FetchTaskLogsTest, DataThatIsNotZstdFailsQuietly) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain text", "this is not a zstd frame\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    PutInPod(taskLogPath(kPrefix, kRepo, 42), c.bytes);
    StderrCapture err(dir_.path() + "/stderr");
    util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", "forgejo", kPrefix, kRepo, 42);
    const std::string shown = err.Finish();
    ASSERT_FALSE(log.ok()) << c.name;
    EXPECT_EQ(log.error().message(), "zstd decompress: exit status 1") << c.name;
    // zstd's own diagnostics are not shown.
    EXPECT_EQ(shown, "") << c.name;
  }
}

TEST_F(FetchTaskLogsTest, TruncatedLogFailsInsteadOfReturningPart) {
  PutLog(43, std::string(1 << 20, 'x') + "the end\n");
  const std::string path = dir_.path() + "/pod" + taskLogPath(kPrefix, kRepo, 43);
  const std::string whole = ReadFile(path);
  // The frame is sound up to the cut, so the fault shows only towards its end; the fetch must then
  // give an error and no partial text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 4);
  util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", "forgejo", kPrefix, kRepo, 43);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message(), "zstd decompress: exit status 1");
}

// Log-like lines with enough random content that the compressed file, too,
// is larger than the pipes hold.
std::string LargeLog(size_t size) {
  std::string text;
  text.reserve(size + 200);
  // A fixed non-zero start makes the text the same in each run; from 0 the shifts and xors would
  // yield 0 for ever.
  uint64_t state = 88172645463325252u;
  char line[200];
  for (int n = 0; text.size() < size; ++n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // A line has at most 76 characters, so it fits the buffer and len is the number of characters
    // written.
    const int len = std::snprintf(line, sizeof line,
                                  "2026-12-15T10:%02d:%02d.%06dZ step %d: fetched %016llx (%llu bytes)\n",
                                  n / 60 % 60, n % 60, n % 1000000, n % 17,
                                  static_cast<unsigned long long>(state),
                                  static_cast<unsigned long long>(state % 100000));
    text.append(line, static_cast<size_t>(len));
  }
  // No line break at the end: the text must come back exactly.
  text += "done";
  return text;
}

TEST_F(FetchTaskLogsTest, LargeLogComesBackByteExact) {
  const std::string text = LargeLog(12 << 20);
  PutLog(1326, text);
  // Makes sure that the compressed file is larger than 2 MiB: with more data than pipes hold on
  // both sides of zstd, writing all the input before reading any output would block for ever.
  ASSERT_GT(ReadFile(dir_.path() + "/pod" + taskLogPath(kPrefix, kRepo, 1326)).size(),
            size_t{2} << 20);
  util::Result<TaskLog> log = fetchTaskLogs("dev", "forgejo", "forgejo", kPrefix, kRepo, 1326);
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(log.value().text().size(), text.size());
  // Compared as a bool so that a mismatch does not print both 12 MiB texts.
  EXPECT_TRUE(log.value().text() == text);
}

}  // namespace
}  // namespace ci
