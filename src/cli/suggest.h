// "Did you mean this?" for mistyped command names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// Returns the names of `parent`'s available children that are within two
// edits of `typed` or start with it, ignoring case, in name order.
std::vector<std::string> SuggestCommands(const Command& parent,
                                         std::string_view typed);

// Returns "\n\nDid you mean this?\n" and one tab-indented line per
// suggestion for `typed`, or nothing when there is none.
std::string SuggestionText(const Command& parent, std::string_view typed);

// Returns "unknown command \"x\" for \"path\"", followed by the suggestions
// for `typed` when there are any.
std::string UnknownCommandMessage(const Command& parent, std::string_view typed);

}  // namespace cli
