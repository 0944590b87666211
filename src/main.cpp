// Entry point: runs the command tree on the arguments; a failed command's
// message is repeated on standard error and the exit status is 1. The one
// place the process ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/execute.h"
#include "command_tree.h"
#include "secret_arguments.h"
#include "util/process_end.h"
#include "util/system_error.h"

namespace {

int RunCommand(int argc, char** argv) {
  const std::unique_ptr<cli::Command> root = BuildCommandTree();
  const std::vector<std::string> args(argv + 1, argv + argc);
  orvane::HideSecretArguments(argc, argv);
  const util::Error error = cli::Execute(*root, args);
  if (error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  }
  // Output that never arrived (a full disk, a closed pipe) is a failure.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "writing standard output: %s\n",
                 util::ErrnoText(errno).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = RunCommand(argc, argv);
  if (util::ThreadsLeftRunning()) {
    // Exit-time clean-up (static destructors, atexit handlers) must not run
    // under threads that are still at work; what they hold ends with the
    // process.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
