// UTF-8 decoding and the few Unicode character classes the program needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 1 for an invalid byte
};

// Decodes the rune starting at `text[pos]`. Invalid or truncated sequences,
// overlong forms and surrogates decode as kRuneError with size 1, so a caller
// can step over bad bytes one at a time.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `rune` to `out`.
void AppendRune(std::string& out, char32_t rune);

// Returns whether `rune` has the Unicode White_Space property.
bool IsSpace(char32_t rune);

// Returns `text` with every byte that is not part of valid UTF-8 replaced
// by U+FFFD, or std::nullopt when `text` is valid already.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view text);

// Returns `text` without the White_Space characters at both ends.
std::string_view TrimSpace(std::string_view text);

// Returns whether `rune` is shown as itself when quoting: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Controls, other spaces,
// format characters, private-use and unassigned ranges are not.
bool IsPrint(char32_t rune);

}  // namespace util
