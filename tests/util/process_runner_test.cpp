#include "util/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "util/mapped_buffer.h"

namespace util {
namespace {

// Bytes that differ from position to position, so a lost, repeated or
// reordered block shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(ProcessRunnerTest, ReportsHowTheChildFailed) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"orvane-no-such-program", "x"},
       "exec: \"orvane-no-such-program\": executable file not found in $PATH"},
      {{"/nonexistent/orvane-prog"}, "exec /nonexistent/orvane-prog: no such file or directory"},
      {{"sh", "-c", "exit 1"}, "exit status 1"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    ProcessRequest request;
    request.argv = c.argv;
    const Result<ProcessOutput> result = RunProcess(request);
    ASSERT_FALSE(result.ok()) << c.argv.back();
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Input and output each larger than the pipes hold: a runner that writes all
// input before reading, or reads one stream to its end before the other,
// never finishes.
TEST(ProcessRunnerTest, FeedsAndCollectsMoreThanThePipesHold) {
  const std::string input = Pattern(24 << 20);

  ProcessRequest copy;
  copy.argv = {"cat"};
  copy.input = input;
  Result<ProcessOutput> copied = RunProcess(copy);
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_TRUE(copied.value().out.view() == input);

  // Standard error fills up before the child reads any input.
  ProcessRequest noisy;
  noisy.argv = {"sh", "-c", "head -c 3000000 /dev/zero >&2; cat; echo done >&2"};
  noisy.input = input;
  noisy.capture_stderr = true;
  Result<ProcessOutput> both = RunProcess(noisy);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_TRUE(both.value().out.view() == input);
  EXPECT_EQ(both.value().err, std::string(3000000, '\0') + "done\n");
}

TEST(ProcessRunnerTest, ChildThatStopsReadingEarlyIsJudgedByItsExitStatus) {
  const std::string input = Pattern(8 << 20);
  struct Case {
    std::string script;
    bool ok;
    std::string out;
  };
  // The default disposition, whatever this test process inherited: a broken
  // pipe that reached it would end the test binary.
  struct sigaction default_action {}, old_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, &old_action);
  const Case cases[] = {
      {"head -c 10", true, input.substr(0, 10)},
      {"exit 0", true, ""},
      {"exit 2", false, ""},
  };
  for (const Case& c : cases) {
    ProcessRequest request;
    request.argv = {"sh", "-c", c.script};
    request.input = input;
    const Result<ProcessOutput> result = RunProcess(request);
    // Reaching here at all means the broken pipe did not end this process.
    ASSERT_EQ(result.ok(), c.ok) << c.script;
    if (c.ok) {
      EXPECT_EQ(result.value().out.view(), c.out);
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "SIGPIPE left pending";
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
  }
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(ProcessRunnerTest, ChildGetsDevNullAndOnlyItsStandardDescriptors) {
  // Opened without close-on-exec, as code elsewhere in a program might.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  ProcessRequest request;
  // The tests are shell builtins, so they look at the shell's own table.
  request.argv = {"sh", "-c",
                  "readlink /proc/$$/fd/0; for fd in 3 4 5 6 7 8 9 \"$1\"; do "
                  "[ -e /proc/$$/fd/$fd ] && echo \"fd $fd is open\"; done; true",
                  "sh", std::to_string(stray)};
  const Result<ProcessOutput> result = RunProcess(request);
  close(stray);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value().out.view(), "/dev/null\n");
}

// A child still running at the time limit is killed and reaped, whether it
// holds its output open, closed it, or leaves its input unread.
TEST(ProcessRunnerTest, TimeLimitKillsAndReapsTheChild) {
  const std::string unread = Pattern(8 << 20);
  struct Case {
    std::string script;
    bool feed;
    std::string error;  // "" for a run that ends in time
  };
  const Case cases[] = {
      {"exec sleep 30", false, "timed out after 300ms"},
      {"exec >&-; exec sleep 30", false, "timed out after 300ms"},
      {"exec sleep 30", true, "timed out after 300ms"},
      {"echo done", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string pid_file = ::testing::TempDir() + "/process-runner-child.pid";
    ProcessRequest request;
    request.argv = {"sh", "-c", "echo $$ >'" + pid_file + "'; " + c.script};
    if (c.feed) request.input = unread;
    request.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const Result<ProcessOutput> result = RunProcess(request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value().out.view(), "done\n");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
    std::ifstream pid_in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(pid_in >> pid);
    // Reaped: the id names no process, not even a zombie of ours.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(MappedBufferTest, KeepsItsBytesWhileGrowingPastHugePageSizes) {
  const std::string bytes = Pattern(40 << 20);
  MappedBuffer buffer;
  // Uneven pieces, so growth happens at odd offsets.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(bytes.size() - at, size_t{777777});
    ASSERT_TRUE(buffer.Append(std::string_view(bytes).substr(at, n)).ok());
    at += n;
  }
  EXPECT_TRUE(buffer.view() == bytes);

  MappedBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(moved.view() == bytes);
}

}  // namespace
}  // namespace util
