// A node of the command tree: its usage string, descriptions, flags, child
// commands and run function. Help, completion and dispatch all walk this one
// structure, so they cannot disagree about what the tree holds.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"
#include "util/error.h"

namespace cli {

class Command;

// Runs a command with its positional arguments. Flags have been parsed into
// their variables. Output goes to command.Out(); a failure is returned, never
// printed by the function itself.
using RunFunc =
    std::function<util::Error(Command& command,
                              const std::vector<std::string>& args)>;

// Checks the positional arguments before the run function is called.
using ArgCheck = std::function<util::Error(const std::vector<std::string>& args)>;

// Accepts exactly `count` positional arguments.
ArgCheck ExactArgs(int count);

struct CommandSpec {
  std::string use{};         // name, optionally followed by an argument synopsis
  std::string short_help{};  // one line, shown in the parent's command list
  std::string long_help{};   // shown by --help instead of short_help when set
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Creates a child command and returns it; the parent owns it.
  Command& AddCommand(CommandSpec spec);

  const std::string& use() const { return spec_.use; }
  const std::string& short_help() const { return spec_.short_help; }
  const std::string& long_help() const { return spec_.long_help; }

  // The first word of the usage string.
  std::string Name() const;
  // The names from the root down to this command: "orvane agent slot-info".
  std::string CommandPath() const;
  // The command path with the argument synopsis, and " [flags]".
  std::string UseLine() const;

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }

  void SetRun(RunFunc run) { run_ = std::move(run); }
  bool Runnable() const { return static_cast<bool>(run_); }
  const RunFunc& run() const { return run_; }

  void SetArgCheck(ArgCheck check) { arg_check_ = std::move(check); }
  const ArgCheck& arg_check() const { return arg_check_; }

  // A hidden command works but is left out of help, suggestions and
  // completion.
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool hidden() const { return hidden_; }

  // Passes every argument, flags included, to the run function unparsed.
  void SetRawArgs(bool raw) { raw_args_ = raw; }
  bool raw_args() const { return raw_args_; }

  // Marks the root's `help` command, which is listed in help but is neither
  // suggested nor counted as a reason to show "Available Commands".
  void SetIsHelpCommand(bool is_help) { is_help_command_ = is_help; }
  bool is_help_command() const { return is_help_command_; }

  Command* parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;

  // The children sorted by name.
  std::vector<Command*> Children() const;
  // Returns the child with this name, or nullptr.
  Command* FindChild(std::string_view name) const;
  // Whether the command would be offered to a user: not hidden, not the help
  // command, and runnable or holding an available child.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;
  // The width that names take in the parent's command list.
  std::size_t NamePadding() const;

  // Whether -h/--help was given on the command line.
  bool help_requested() const { return help_requested_; }

  // Where this tree writes; the root's streams, standard output and error
  // unless changed.
  std::FILE* Out() const { return Root().out_; }
  std::FILE* Err() const { return Root().err_; }
  void SetOutput(std::FILE* out, std::FILE* err) { out_ = out, err_ = err; }

 private:
  CommandSpec spec_;
  FlagSet flags_;
  RunFunc run_;
  ArgCheck arg_check_;
  bool hidden_ = false;
  bool raw_args_ = false;
  bool is_help_command_ = false;
  bool help_requested_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::FILE* out_ = stdout;
  std::FILE* err_ = stderr;
};

}  // namespace cli
