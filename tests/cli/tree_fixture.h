// A small command tree with every kind of node and flag, and a way to run
// it in-process with both output streams captured.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/execute.h"
#include "cli/help_command.h"

namespace cli {

// The flags and beta's run function point into this object, so it must not be moved after
// construction.
struct FixtureTree {
  std::unique_ptr<Command> root;
  // Points into the tree that root owns and is valid only as long as root is.
  Command* beta = nullptr;
  std::string name;
  std::vector<std::string> list;
  // The zero is overwritten when the constructor registers the flag: count becomes 3, and verbose
  // below becomes true.
  int64_t count = 0;
  int64_t big = 0;
  bool verbose = false;
  std::vector<std::string> beta_args;  // what beta's run function received
  int beta_runs = 0;

  FixtureTree() {
    root = std::make_unique<Command>(CommandSpec{.use = "tool", .short_help = "A tool"});
    Command& alpha = root->AddCommand({.use = "alpha", .short_help = "Alpha group"});
    Command& leaf = alpha.AddCommand({.use = "leaf", .short_help = "A leaf"});
    leaf.SetRun([](Command&, const std::vector<std::string>&) { return util::Error(); });

    beta = &root->AddCommand({.use = "beta <file>",
                              .short_help = "Beta runs",
                              .long_help = "Beta does things.\n\nAt length.  \n\n"});
    beta->flags().String("name", &name, "x \"y\"", "the name");
    beta->flags().StringArray("list", &list, "repeatable");
    beta->flags().Int("count", &count, 3, "how many\nor none");
    beta->flags().Int64("big", &big, 0, "a big one");
    beta->flags().Bool("verbose", &verbose, true, "talk more");
    beta->SetRun([this](Command&, const std::vector<std::string>& args) {
      // Counted before the "fail" and "throw" branches, so runs that end in an error are included.
      ++beta_runs;
      beta_args = args;
      if (!args.empty() && args[0] == "fail") return util::Error("boom: it failed");
      if (!args.empty() && args[0] == "throw") throw std::runtime_error("thrown");
      return util::Error();
    });

    Command& hidden = root->AddCommand({.use = "zz", .short_help = "Hidden"});
    hidden.SetHidden(true);
    hidden.SetRun([](Command&, const std::vector<std::string>&) { return util::Error(); });
    AddHelpCommand(*root);
  }
};

struct Captured {
  util::Error error;
  std::string out;
  std::string err;
};

// Runs `root` on `args` with its streams captured.
inline Captured RunCaptured(Command& root, const std::vector<std::string>& args) {
  char* out_buffer = nullptr;
  char* err_buffer = nullptr;
  std::size_t out_size = 0, err_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  std::FILE* err = open_memstream(&err_buffer, &err_size);
  root.SetOutput(out, err);
  Captured captured;
  captured.error = Execute(root, args);
  // The buffers and sizes are only certain to be up to date after a flush or close, so both
  // streams are closed before they are read.
  std::fclose(out);
  std::fclose(err);
  // The root would otherwise keep pointers to the two closed streams and use them on its next
  // output.
  root.SetOutput(stdout, stderr);
  captured.out.assign(out_buffer, out_size);
  captured.err.assign(err_buffer, err_size);
  // open_memstream allocates the buffers and leaves freeing them to the caller; closing the stream
  // does not do it.
  std::free(out_buffer);
  std::free(err_buffer);
  return captured;
}

}  // namespace cli
