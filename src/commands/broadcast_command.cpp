// `dispatcher broadcast`: asks the dispatcher on this machine to send one
// message to every slot.
#include <cstdio>
#include <memory>

#include "commands/dispatcher_commands.h"
#include "net/http_client.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/utf8.h"
#include "util/control_escape.h"

namespace commands {
namespace {

// The raw string runs to the first closing parenthesis followed directly by a double quote, so the
// help text itself must not contain that pair.
constexpr char kBroadcastHelp[] =
    R"(POSTs a JSON message to POST /broadcast on the local dispatcher, which fans
it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP
line to stdout, so any armed Monitor in that session sees it immediately.

Example — ask all agents to restart their wakeup listener after a brew upgrade:
  orvane dispatcher broadcast --message "Please restart your wakeup listener: brew reinstall orvane-polykit && orvane agent wakeup ...")";

struct BroadcastFlags {
  int64_t dispatcher_port = 0;
  std::string message;
  std::string event;
};

// Builds the JSON body, posts it and prints the reply. A request that got no response and a
// response with an error status are reported with different messages.
util::Error RunBroadcast(cli::Command& self, const BroadcastFlags& flags) {
  const std::string body =
      util::JsonObjectWriter().String("event", flags.event).String("message", flags.message).Finish();
  const util::Result<net::HttpResponse> response = net::DefaultHttpClient().Do({
      .method = "POST",
      .url = util::Format("http://127.0.0.1:%d/broadcast", flags.dispatcher_port),
      .headers = {{"Content-Type", "application/json"}},
      .body = body,
  });
  if (!response.ok()) return util::Wrap("posting to dispatcher", response.error());
  // A view into the response body, so `response` must stay alive until the last use of `answer`.
  const std::string_view answer = util::TrimSpace(response.value().body);
  // Everything from 300 up counts as failure, so a redirect status that gets this far is an error
  // too, while 200 or 204 passes.
  if (response.value().status >= 300) {
    return util::Error(
        util::Format("dispatcher returned HTTP %d: %s", response.value().status,
                     util::CapQuotedBody(answer)));
  }
  // The view need not end in a null character, so its length is passed as the precision. An empty
  // reply prints a blank line.
  std::fprintf(self.Out(), "%.*s\n", static_cast<int>(answer.size()), answer.data());
  return util::Error();
}

}  // namespace

void AddBroadcastCommand(cli::Command& group) {
  cli::Command& command = group.AddCommand({
      .use = "broadcast",
      .short_help = "Send a message to all slot wakeup listeners via the local dispatcher",
      .long_help = kBroadcastHelp,
  });
  // The flag set keeps only raw pointers to these fields. The run function's copy of the shared
  // pointer keeps them alive after this function returns.
  auto flags = std::make_shared<BroadcastFlags>();
  cli::FlagSet& set = command.flags();
  set.Int("dispatcher-port", &flags->dispatcher_port, 18081, "Local dispatcher port");
  set.String("message", &flags->message, "",
             "Human-readable message to include in the broadcast");
  set.String("event", &flags->event, "broadcast", "Event type to set in the broadcast payload");
  command.SetRun([flags](cli::Command& self, const std::vector<std::string>&) {
    return RunBroadcast(self, *flags);
  });
}

}  // namespace commands
