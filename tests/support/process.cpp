/*
 * Runs a program through fork and exec with its three standard streams on pipes. The child sets up
 * descriptors, directory and environment, then execs; the parent moves data with poll until both
 * outputs end or the deadline passes, and then reaps the child. A time-out ends in an exception,
 * while the program's own failure comes back as an exit code.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

void SetChildEnvironment(const ProcessOptions& options) {
  // Set before the loop, so that an entry for PWD in env wins.
  if (!options.cwd.empty()) setenv("PWD", options.cwd.c_str(), 1);
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 do not inherit O_CLOEXEC, so 0, 1 and 2 survive the exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // The test's own sockets (fake peers' listeners and connections) must
    // not live on in the child, where they would keep a stopped peer's port
    // answering.
    close_range(3, ~0U, 0);
    // Comes before execvp, so a PATH given in env decides where argv[0] is looked up.
    SetChildEnvironment(options);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec failed; the caller sees this as exit code 127, and a failed chdir
    // as 126.
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input and read both outputs at once, so that no pipe
  // fills up while another is waited on.
  ProcessResult result;
  std::size_t fed = 0;
  int in_fd = in[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe can hold would keep the loop from draining the
    // outputs.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true, timed_out = false;
  while (out_open || err_open) {
    // poll skips negative descriptors and reports no events for them, which is how finished
    // streams drop out.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Only whole milliseconds count: with 0.9 ms left this is 0 and already a time-out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A closed write end can show as POLLHUP without POLLIN; the read then returns 0 and ends
      // the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_fd, options.stdin_text.data() + fed,
                              options.stdin_text.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 || fed == options.stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_open) close(out[0]);
  if (err_open) close(err[0]);
  // Must come before waitpid, which would otherwise wait for the child to finish by itself.
  if (timed_out) kill(pid, SIGKILL);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    throw std::runtime_error("process timed out: " + argv.front());
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string OrvaneBinary() { return ORVANE_BINARY; }

ProcessResult RunOrvane(const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  std::vector<std::string> argv{OrvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options);
}

}  // namespace test_support
