/*
 * Quotes a value only when needed: ShellWord asks IsPlainShellWord first.
 */
#include "util/shell_word.h"

namespace util {

bool IsPlainShellWord(std::string_view text) {
  if (text.empty()) return false;  // an empty word must still be one word
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != '+') return false;
  }
  return true;
}

std::string ShellWord(std::string_view text) {
  if (IsPlainShellWord(text)) return std::string(text);
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes, escapes and reopens: it's
      // becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace util
