// The characters an HTTP method or header field name may be made of.
#pragma once

#include <string_view>

namespace util {

// Whether `c` is an HTTP token character: an ASCII letter or digit, or one
// of !#$%&'*+-.^_`|~.
inline bool IsHttpTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `text` is a non-empty run of token characters.
inline bool IsHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsHttpTokenChar(c)) return false;
  }
  return true;
}

}  // namespace util
