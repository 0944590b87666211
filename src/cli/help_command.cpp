#include "cli/help_command.h"

#include <cstdio>

#include "cli/help.h"
#include "cli/suggest.h"
#include "util/go_quote.h"

namespace cli {

void AddHelpCommand(Command& root) {
  const std::string name = root.Name();
  Command& help = root.AddCommand({
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = "Help provides help for any command in the application.\n"
                   "Simply type " + name +
                   " help [path to command] for full details.",
  });
  help.SetIsHelpCommand(true);
  help.SetRun([](Command& self, const std::vector<std::string>& args) {
    // Like the command line itself, only the root rejects unknown names; a
    // group shows its own help for words it does not know.
    Command* topic = &self.Root();
    for (const std::string& word : args) {
      Command* child = topic->FindChild(word);
      if (child == nullptr) {
        if (topic->parent() != nullptr) break;
        return util::Error("unknown help topic " + util::Quote(word) + " for " +
                           util::Quote(topic->CommandPath()) +
                           SuggestionText(*topic, word));
      }
      topic = child;
    }
    const std::string text = HelpText(*topic);
    std::fwrite(text.data(), 1, text.size(), self.Out());
    return util::Error();
  });
}

}  // namespace cli
