// `ci workflow list` and `ci workflow run`: the repository's workflow files
// and manual workflow_dispatch runs.
#include <cstdio>
#include <memory>

#include "ci/ci_commands.h"
#include "ci/tables.h"
#include "ci/workflows.h"
#include "forgejo/client.h"
#include "forgejo/token.h"
#include "net/http_client.h"
#include "util/go_quote.h"

namespace ci {
namespace {

// Hooks a `workflow` group with two subcommands into the command tree and does no network work
// until one of them runs. Each subcommand keeps its flags in a shared struct that the parser fills
// and its run lambda reads later. Both lambdas resolve a token for the chosen host first, then
// build a client for that one call, and hand failures back as errors for the caller to print.
constexpr char kRunHelp[] = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).

Examples:
  orvane ci workflow run publish-homebrew-packages.yml
  orvane ci workflow run ci.yml --ref feat/my-branch)";

struct ServerFlags {
  std::string host;
  std::string repo;
};

struct RunFlags : ServerFlags {
  std::string ref;
};

void AddListCommand(cli::Command& workflow) {
  cli::Command& list = workflow.AddCommand({
      .use = "list",
      .short_help = "List all workflows in the repo",
  });
  // The flag set writes through raw pointers into this struct long after this function returns.
  // The run lambda's copy of the shared_ptr keeps it alive as long as the command holds that
  // lambda, so capturing a plain local by reference would dangle.
  auto flags = std::make_shared<ServerFlags>();
  AddServerFlags(list, &flags->host, &flags->repo);
  list.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    util::Result<std::string> token = forgejo::resolveToken(flags->host);
    if (!token.ok()) return token.error();
    net::HttpClient http;
    const forgejo::forgejoClient client{flags->host, flags->repo, token.value(), http};
    util::Result<std::vector<workflowFile>> files = listWorkflows(client);
    if (!files.ok()) return util::Wrap("listing workflows", files.error());
    if (files.value().empty()) {
      WriteText(self.Out(), "no workflows found\n");
    } else {
      printWorkflows(self.Out(), files.value());
    }
    return util::Error();
  });
}

void AddRunCommand(cli::Command& workflow) {
  cli::Command& run = workflow.AddCommand({
      .use = "run <workflow-file>",
      .short_help = "Dispatch a workflow_dispatch event",
      .long_help = kRunHelp,
  });
  auto flags = std::make_shared<RunFlags>();
  AddServerFlags(run, &flags->host, &flags->repo);
  run.flags().String("ref", &flags->ref, "main",
                     "git ref (branch, tag, or SHA) to run the workflow on");
  // Checked before the run function is called, which is why `args.at(0)` there cannot throw.
  run.SetArgCheck(cli::ExactArgs(1));
  run.SetRun([flags](cli::Command& self, const std::vector<std::string>& args) {
    util::Result<std::string> token = forgejo::resolveToken(flags->host);
    if (!token.ok()) return token.error();
    net::HttpClient http;
    const forgejo::forgejoClient client{flags->host, flags->repo, token.value(), http};
    const std::string& file = args.at(0);
    if (util::Error failed = dispatchWorkflow(client, file, flags->ref)) {
      return util::Wrap("dispatching workflow", failed);
    }
    WriteText(self.Out(), "Dispatched " + file + " on ref " + util::Quote(flags->ref) + "\n");
    return util::Error();
  });
}

}  // namespace

void AddWorkflowCommands(cli::Command& root) {
  cli::Command* parent = &root;
  // Attaches under `ci` only if that command was added earlier; otherwise `workflow` lands
  // directly on the root. The match is on the whole usage string, so a `use` of "ci <x>" would not
  // be found.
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
  AddListCommand(workflow);
  AddRunCommand(workflow);
}

}  // namespace ci
