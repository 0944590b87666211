/*
 * Finds commands whose names resemble a mistyped word and builds the error text around them.
 * SuggestCommands does the matching on lower-cased copies but returns the names as declared; the
 * two text functions wrap its result.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <numeric>

#include "util/ascii.h"
#include "util/go_quote.h"

namespace cli {
namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

// Levenshtein distance: insertions, deletions and substitutions cost one each, so the swapped
// letters in "hepl" against "help" count as two. One row suffices because each cell needs only its
// left, upper and upper-left neighbours.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the upper-left value, which row no longer has once the previous column is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> SuggestCommands(const Command& parent,
                                         std::string_view typed) {
  const std::string lower_typed = util::ToLowerAscii(typed);
  std::vector<std::string> names;
  for (const Command* child : parent.Children()) {
    if (!child->IsAvailable()) continue;
    const std::string lower_name = util::ToLowerAscii(child->Name());
    // The prefix test catches abbreviations: "disp" is six edits away from "dispatcher" but still
    // suggests it. An empty word is a prefix of every name, so it suggests all available children.
    if (EditDistance(lower_typed, lower_name) <= kMaxSuggestionDistance ||
        lower_name.starts_with(lower_typed)) {
      names.push_back(child->Name());
    }
  }
  return names;
}

std::string SuggestionText(const Command& parent, std::string_view typed) {
  const std::vector<std::string> names = SuggestCommands(parent, typed);
  if (names.empty()) return "";
  std::string text = "\n\nDid you mean this?\n";
  for (const std::string& name : names) text += "\t" + name + "\n";
  return text;
}

std::string UnknownCommandMessage(const Command& parent, std::string_view typed) {
  return "unknown command " + util::Quote(typed) + " for " +
         util::Quote(parent.CommandPath()) + SuggestionText(parent, typed);
}

}  // namespace cli
