#include "dispatcher/claude_command.h"

#include "util/ascii.h"
#include "util/utf8.h"

namespace dispatcher {
namespace {

constexpr std::string_view kMarker = "/claude";

std::size_t FindMarker(std::string_view text) {
  for (std::size_t at = 0; at + kMarker.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < kMarker.size() && util::ToLowerAscii(text[at + i]) == kMarker[i]) ++i;
    if (i == kMarker.size()) return at;
  }
  return std::string_view::npos;
}

// Whether `text` is the lower-case ASCII `word` in any letter case. Unicode
// case folding adds one more spelling of these words' letters: the long s
// (U+017F), which folds to "s".
bool EqualFoldWord(std::string_view text, std::string_view word) {
  std::size_t pos = 0;
  for (char letter : word) {
    if (pos >= text.size()) return false;
    const util::DecodedRune rune = util::DecodeRune(text, pos);
    const bool matches = rune.rune < 0x80
                             ? util::ToLowerAscii(static_cast<char>(rune.rune)) == letter
                             : rune.rune == U'\u017F' && letter == 's';
    if (!matches) return false;
    pos += rune.size;
  }
  return pos == text.size();
}

}  // namespace

claudeCommand parseClaudeCommand(std::string_view comment) {
  const std::size_t at = FindMarker(comment);
  if (at == std::string_view::npos) return {};
  std::string_view text = util::TrimSpace(comment.substr(at + kMarker.size()));
  if (const std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    text = util::TrimSpace(text.substr(0, newline));
  }
  if (EqualFoldWord(text, "stop") || EqualFoldWord(text, "cancel")) {
    return {.stop = true, .found = true};
  }
  return {.intent = std::string(text), .found = true};
}

}  // namespace dispatcher
