/*
 * Builds help output as strings and writes none of it to a stream. HelpText places the description
 * in front of UsageText, and UsageText embeds the flag table from FlagUsages after trimming its
 * end. Whether the group sections appear depends on the command having available children. No
 * state is kept between calls, so each one reads the command and its flags afresh.
 */
#include "cli/help.h"

#include <algorithm>

#include "util/go_quote.h"
#include "util/utf8.h"

namespace cli {
namespace {

// Works from the end, dropping one whole decoded character per round, so multi-byte white space
// goes as well and no character is cut in half. Text made only of white space comes back empty.
std::string TrimTrailingSpace(std::string text) {
  while (!text.empty()) {
    // Step back over one UTF-8 sequence and test whether it is white space.
    std::size_t start = text.size() - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx. For a no-break space, C2 A0, the loop moves
    // from A0 back to the lead byte C2.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const util::DecodedRune last = util::DecodeRune(text, start);
    // When the decoded sequence does not reach exactly to the end, the tail is malformed, and it
    // is kept rather than trimmed.
    if (start + last.size != text.size() || !util::IsSpace(last.rune)) break;
    text.resize(start);
  }
  return text;
}

// Width counts bytes. Longer text is returned uncut, which also keeps the subtraction below from
// wrapping around.
std::string PadRight(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

// The placeholder shown after a flag's name for its value; none for bools.
std::string ValueName(const Flag& flag) {
  switch (flag.type()) {
    case FlagType::kBool: return "";
    case FlagType::kInt64: return "int";
    default: return std::string(flag.TypeName());
  }
}

}  // namespace

std::string FlagUsages(const FlagSet& flags) {
  struct Line {
    std::string names;
    std::string help;
  };
  std::vector<Line> lines;
  // Padding needs the widest entry, so all lines are collected before any is written. With "  -h,
  // --help" (12) and "      --port int" (16), width is 16 and help texts start after 19 columns.
  std::size_t width = 0;
  for (const Flag* flag : flags.Sorted()) {
    Line line;
    if (flag->shorthand() != '\0') {
      line.names = std::string("  -") + flag->shorthand() + ", --" + flag->name();
    } else {
      // Six spaces take the place of "  -x, ", so long names line up with or without a shorthand.
      line.names = "      --" + flag->name();
    }
    const std::string value_name = ValueName(*flag);
    if (!value_name.empty()) line.names += " " + value_name;
    width = std::max(width, line.names.size());

    line.help = flag->help();
    if (!flag->DefaultIsZero()) {
      line.help += " (default " +
                   (flag->type() == FlagType::kString
                        ? util::Quote(flag->default_text())
                        : flag->default_text()) +
                   ")";
    }
    lines.push_back(std::move(line));
  }

  // Help texts start three columns after the widest names; continuation
  // lines of a multi-line help text start in the same column.
  const std::string indent(width + 3, ' ');
  std::string out;
  for (const Line& line : lines) {
    out += PadRight(line.names, width) + "   ";
    for (const char c : line.help) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

std::string UsageText(const Command& command) {
  const bool groups = command.HasAvailableChildren();
  std::string out = "Usage:";
  if (command.Runnable()) out += "\n  " + command.UseLine();
  if (groups) out += "\n  " + command.CommandPath() + " [command]";

  if (groups) {
    out += "\n\nAvailable Commands:";
    for (const Command* child : command.Children()) {
      // The help command is listed even when it does not count as available.
      if (!child->IsAvailable() && !child->is_help_command()) continue;
      out += "\n  " + PadRight(child->Name(), child->NamePadding()) + " " +
             child->short_help();
    }
  }
  out += "\n\nFlags:\n" + TrimTrailingSpace(FlagUsages(command.flags()));
  if (groups) {
    out += "\n\nUse \"" + command.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

std::string HelpText(const Command& command) {
  std::string out = TrimTrailingSpace(
      command.long_help().empty() ? command.short_help() : command.long_help());
  if (!out.empty()) out += "\n\n";
  // A command that can neither run nor has children shows its description alone.
  if (command.Runnable() || !command.Children().empty()) {
    out += UsageText(command);
  }
  return out;
}

}  // namespace cli
