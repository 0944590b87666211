// The `ci` command group: viewing Forgejo Actions runs, tasks and logs, and
// listing and triggering workflows.
#pragma once

#include <string>

#include "cli/command.h"
#include "util/error.h"

namespace commands {

// Creates the `ci` group under `root` with its `logs` command.
void AddCiCommands(cli::Command& root);

// Creates the `workflow` group with `list` and `run`, under the first of
// the root's children (in name order) whose usage string is exactly "ci",
// or under the root itself when there is none.
void AddWorkflowCommands(cli::Command& root);

// Declares --host (default: the deployment's Forgejo host) and --repo on
// `command`, bound to `host` and `repo`.
void AddServerFlags(cli::Command& command, std::string* host, std::string* repo);

// What those flags give a command before its first call: `repo` checked as
// owner/name (the error names --repo), then the token for `host`.
util::Result<std::string> ServerToken(const std::string& host, const std::string& repo);

}  // namespace commands
