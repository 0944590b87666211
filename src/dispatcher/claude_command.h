// The /claude command inside an issue or pull-request comment.
#pragma once

#include <string>
#include <string_view>

namespace dispatcher {

inline constexpr char kNoInstructions[] = "(no specific instructions)";

struct claudeCommand {
  std::string intent{};  // empty when stop is set; may be empty otherwise
  bool stop = false;
  bool found = false;
};

// Finds the first "/claude" in `comment`, in any letter case and also inside
// a longer word, and takes the text behind it up to the end of its line.
// Because blanks are trimmed before the line is cut, a marker at the end of
// a line takes the next non-blank line. "stop" and "cancel", in any case,
// ask to stop.
claudeCommand parseClaudeCommand(std::string_view comment);

}  // namespace dispatcher
