// Hexadecimal digits, for escapes in URLs, JSON and quoted text.
#pragma once

#include <string>

namespace util {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of the hex digit `c` (either case), or -1 when it is none.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// Appends the two hex digits of `byte`, in capitals when `upper`.
inline void AppendHexByte(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

}  // namespace util
