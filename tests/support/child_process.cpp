/*
 * Starts a program in a forked child, captures its standard output and error in files of a
 * temporary directory, and lets a test wait on them. The waiting methods poll every 10 ms, reading
 * the error file or asking waitpid whether the child has ended. Whichever of them reaps the child
 * stores the result in exit_code_, and the others, Signal and the destructor go by that field,
 * since a process can be reaped only once.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test_support {
// The parent returns right after the fork, so set-up failures show up only as exit codes: 126 for
// a failed step before the exec, 127 when the exec itself fails.
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const ProcessOptions& options) {
  const std::string out_path = dir_.path() + "/stdout";
  const std::string err_path = dir_.path() + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    dup2(null_fd, 0);
    // A descriptor passed in the options takes the stream's place; the capture file is still
    // created but stays empty, so Stdout() or Stderr() then returns nothing and waits on the error
    // text cannot succeed.
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_fd, 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_fd, 2);
    // The test's own sockets (fake peers' listeners and connections) must
    // not live on in the child, where they would keep a stopped peer's port
    // answering.
    close_range(3, ~0U, 0);
    if (options.max_open_files > 0) {
      const rlimit limit{options.max_open_files, options.max_open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // Only the soft limit changes, so the child can still raise it up to the inherited hard one. A
    // value above the hard limit makes setrlimit fail and the child exit with 126.
    if (options.soft_open_files > 0) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = options.soft_open_files;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (!options.cwd.empty()) {
      if (chdir(options.cwd.c_str()) != 0) _exit(126);
      // chdir leaves PWD as it was, so it is set to match; an entry in options.env can still
      // override it.
      setenv("PWD", options.cwd.c_str(), 1);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

// A reaped pid may already belong to another process, so the kill happens only while no exit code
// is stored. The wait leaves no zombie behind.
ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_.path() + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_.path() + "/stderr"); }

bool ChildProcess::WaitForStderr(const std::string& text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (exit_code_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal has no exit status and is stored as -1.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return Stderr().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ChildProcess::WaitForPrintedPort(const std::string& prefix,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = Stderr();
    const std::size_t at = text.find(prefix);
    // A line still being written waits for its line feed.
    if (at != std::string::npos && text.find('\n', at + prefix.size()) != std::string::npos) {
      return PrintedPort(text, prefix);
    }
    if (exit_code_) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The child may have printed the line after the text was read but before it was reaped.
      continue;  // reads its last words once more
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Signal(int signo) {
  if (!exit_code_) kill(pid_, signo);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

// With the prefix "on :", the text "on :8080 (all)\n" gives 8080: the blank ends the number before
// the line feed does. At most five digits are accepted, so the sum cannot overflow before the
// range check.
std::optional<int> PrintedPort(const std::string& text, const std::string& prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + prefix.size();
  const std::size_t line_end = text.find('\n', start);
  if (line_end == std::string::npos) return std::nullopt;
  // The port ends its line, or a blank follows it before more words.
  const std::size_t end = std::min(line_end, text.find(' ', start));
  if (end == start || end - start > 5) return std::nullopt;
  int port = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::vector<std::string> OrvaneArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OrvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace test_support
