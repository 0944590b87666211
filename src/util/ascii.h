// ASCII-only text helpers, for protocol tokens and member names where
// Unicode case rules must not apply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// `c` with an ASCII capital turned into its small letter; any other byte
// is returned as it is.
inline char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with an ASCII small letter turned into its capital.
inline char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with every ASCII capital turned into its small letter.
inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// `text` without the spaces and tabs at both ends (the optional white space
// around protocol list items and header values).
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace util
