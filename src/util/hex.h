// Hexadecimal digits, for escapes in URLs, JSON and quoted text.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// The value of the hex digit `c` (either case), or -1 when it is none.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// Appends the low `digits` hex digits of `value`, most significant first,
// in small letters or, when `upper`, in capitals.
inline void AppendHex(std::string& out, std::uint32_t value, int digits, bool upper = false) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += symbols[(value >> shift) & 0xF];
}

}  // namespace util
