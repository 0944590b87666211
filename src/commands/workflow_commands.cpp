// `ci workflow list` and `ci workflow run`: the repository's workflow files
// and manual workflow_dispatch runs.
#include <cstdio>
#include <memory>

#include "ci/json_output.h"
#include "ci/run_listing.h"
#include "ci/tables.h"
#include "ci/workflows.h"
#include "commands/ci_commands.h"
#include "forgejo/client.h"
#include "forgejo/version.h"
#include "net/http_client.h"
#include "util/go_quote.h"

namespace commands {
namespace {

constexpr char kWorkflowRunHelp[] = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).

Examples:
  orvane ci workflow run publish-homebrew-packages.yml
  orvane ci workflow run ci.yml --ref feat/my-branch)";

constexpr char kListHelp[] = R"(List the workflow files of the repository.

Forgejo runs the workflows of the first of .forgejo/workflows,
.gitea/workflows and .github/workflows that exists; this lists that
directory and says which one it read.

--json prints {"directory", "workflows": [{"name", "path"}...]}.)";

// The first version that answers a dispatch with the run it started.
constexpr int kRunInfoSince = 11;

// Common base of the flag structs below, so that both commands can hand the same two fields to
// AddServerFlags and ServerToken.
struct ServerFlags {
  std::string host;
  std::string repo;
};

struct WorkflowListFlags : ServerFlags {
  bool json = false;
};

struct WorkflowRunFlags : ServerFlags {
  std::string ref;
};

void AddWorkflowListCommand(cli::Command& workflow) {
  cli::Command& list = workflow.AddCommand({
      .use = "list",
      .short_help = "List all workflows in the repo",
      .long_help = kListHelp,
  });
  auto flags = std::make_shared<WorkflowListFlags>();
  AddServerFlags(list, &flags->host, &flags->repo);
  list.flags().Bool("json", &flags->json, false, "print the listing as one JSON document");
  list.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    // Checks --repo as well as finding the token, so a malformed name ends the command before a
    // request is made.
    util::Result<std::string> token = ServerToken(flags->host, flags->repo);
    if (!token.ok()) return token.error();
    // Declared before the client that is built from it. Locals are destroyed in reverse order, so
    // the HTTP client outlives its user.
    net::HttpClient http;
    const forgejo::forgejoClient client{flags->host, flags->repo, token.value(), http};
    util::Result<ci::workflowListing> listing = ci::listWorkflows(client);
    if (!listing.ok()) return util::Wrap("listing workflows", listing.error());
    // Tested before the empty case, so a script that asks for JSON gets a document even when there
    // are no workflows, not the sentence meant for people.
    if (flags->json) {
      ci::WriteText(self.Out(), ci::WorkflowsJson(listing.value()));
    } else if (listing.value().files.empty()) {
      // Names the directory even with nothing to list: Forgejo reads only the first workflow
      // directory that exists, so an empty one can hide files in a later one.
      ci::WriteText(self.Out(), "no workflows found\n\n(read from " + listing.value().directory + ")\n");
    } else {
      ci::printWorkflows(self.Out(), listing.value().files);
      ci::WriteText(self.Out(), "\n(read from " + listing.value().directory + ")\n");
    }
    return util::Error();
  });
}

void AddWorkflowRunCommand(cli::Command& workflow) {
  cli::Command& run = workflow.AddCommand({
      .use = "run <workflow-file>",
      .short_help = "Dispatch a workflow_dispatch event",
      .long_help = kWorkflowRunHelp,
  });
  auto flags = std::make_shared<WorkflowRunFlags>();
  AddServerFlags(run, &flags->host, &flags->repo);
  run.flags().String("ref", &flags->ref, "main",
                     "git ref (branch, tag, or SHA) to run the workflow on");
  // Guarantees the single argument that args.at(0) reads below. Without this check, a call with no
  // file name would make at() throw.
  run.SetArgCheck(cli::ExactArgs(1));
  run.SetRun([flags](cli::Command& self, const std::vector<std::string>& args) {
    util::Result<std::string> token = ServerToken(flags->host, flags->repo);
    if (!token.ok()) return token.error();
    net::HttpClient http;
    const forgejo::forgejoClient client{flags->host, flags->repo, token.value(), http};
    // Asked before the dispatch, because the answer decides how the dispatch is made. If the
    // version cannot be found out, the command ends with no workflow started.
    util::Result<forgejo::ServerVersion> version = forgejo::DetectVersion(client);
    if (!version.ok()) return version.error();
    const std::string& file = args.at(0);
    // The last argument says whether the server can name the run it started: false for version 10,
    // true from 11 on. An error means the dispatch failed, while an empty optional means it
    // succeeded but no run is known.
    util::Result<std::optional<ci::dispatchedRun>> started =
        ci::dispatchWorkflow(client, file, flags->ref, version.value().AtLeast(kRunInfoSince));
    if (!started.ok()) return util::Wrap("dispatching workflow", started.error());
    ci::WriteText(self.Out(), "Dispatched " + file + " on ref " + util::Quote(flags->ref) + "\n");
    // Without run details the command still succeeds and just leaves this line out. The name `run`
    // here hides the command of the same name outside the lambda.
    if (const std::optional<ci::dispatchedRun>& run = started.value()) {
      ci::WriteText(self.Out(), "Run " + std::to_string(run->RunNumber) + ": " +
                                ci::runWebURL(client, run->RunNumber) + "\n");
    }
    return util::Error();
  });
}

}  // namespace

// Attaches `workflow` to an existing `ci` child of the root, so that command must be added first.
// If it is not found, the parent stays the root and the commands become `orvane workflow list`
// instead of `orvane ci workflow list`. The comparison takes the whole use string, so a `ci`
// command whose use text also listed arguments would not match.
void AddWorkflowCommands(cli::Command& root) {
  cli::Command* parent = &root;
  for (cli::Command* child : root.Children()) {
    if (child->use() == "ci") {
      parent = child;
      break;
    }
  }
  cli::Command& workflow = parent->AddCommand({
      .use = "workflow",
      .short_help = "Manage Forgejo Actions workflows",
  });
  AddWorkflowListCommand(workflow);
  AddWorkflowRunCommand(workflow);
}

}  // namespace commands
