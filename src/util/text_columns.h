// Columns of text tables: cells padded to a width counted in characters, so
// text with multi-byte characters lines up, and cells cut to a length.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace util {

// Writes `text` to `out` byte for byte (NUL bytes included, unlike %s).
void WriteText(std::FILE* out, std::string_view text);

// The characters of `text`: UTF-8 code points, a byte that is not valid
// UTF-8 counting as one.
std::size_t CharacterCount(std::string_view text);

// Returns `text` followed by blanks up to `width` characters.
std::string PadRight(std::string_view text, std::size_t width);

// Returns `text` when it holds at most `max_bytes` bytes; otherwise its
// first `max_bytes` - 1 bytes, less any character that would be cut in
// two, followed by "…".
std::string Shorten(std::string_view text, std::size_t max_bytes);

// Returns `text` when it holds at most `width` characters; otherwise its
// first `width` - 1 characters followed by "…" (`width` at least 1).
std::string ShortenToWidth(std::string_view text, std::size_t width);

}  // namespace util
