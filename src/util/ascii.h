// ASCII-only text helpers, for protocol tokens and member names where
// Unicode case rules must not apply.
#pragma once

#include <string_view>

namespace util {

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace util
