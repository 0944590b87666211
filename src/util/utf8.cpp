/*
 * Decodes and encodes UTF-8 one code point at a time, classifies code points, and builds trimming
 * and repair of whole strings on top. A malformed sequence is reported as kRuneError with size 1,
 * so a scanning loop moves on by one byte and tries again there. The string functions advance by
 * the returned size and copy or slice the original bytes, so valid text comes through unaltered.
 */
#include "util/utf8.h"

namespace util {

// `pos` must lie before the end of `text`, because the first byte is read without a check.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size;
  char32_t rune;
  // The smallest value that needs this length; anything lower is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is rejected.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of the text is an error, and no byte past the end is read.
  if (left < size) return {kRuneError, 1};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {kRuneError, 1};
  }
  return {rune, size};
}

void AppendRune(std::string& out, char32_t rune) {
  // Surrogates and values past the last code point have no UTF-8 form, so the replacement is
  // encoded instead.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    // The lead byte holds the top bits and the next one the low six: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points that are not printable although they are valid: spaces other
// than U+0020, format characters, private use, and the ranges that Unicode
// leaves unassigned as a whole (single unassigned points are not listed).
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD},
    {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r > 0x10FFFF) return false;
  // The mask ignores the plane and the lowest bit, so it matches 0xFFFE, 0xFFFF, 0x1FFFE and so
  // on.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters of every plane
  for (const Range& range : kNotPrintable) {
    // Stopping here relies on the table being sorted in ascending order without overlaps; a new
    // range must be put in its place.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last rune that is not a space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = DecodeRune(text, pos);
    if (!IsSpace(decoded.rune)) {
      if (!seen) begin = pos;
      seen = true;
      // Moves on with each non-space, so inner spaces are kept and only trailing ones fall
      // outside. The result is a view into the caller's text.
      end = pos + decoded.size;
    }
    pos += decoded.size;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<std::string> ReplaceInvalidUtf8(std::string_view text) {
  std::size_t pos = 0;
  // ASCII is by far the common case: skip it without decoding.
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  bool valid = true;
  for (std::size_t at = pos; at < text.size() && valid;) {
    const DecodedRune decoded = DecodeRune(text, at);
    // The size tells the cases apart: text may contain a properly encoded kRuneError, which
    // decodes with its full length.
    valid = !(decoded.rune == kRuneError && decoded.size == 1);
    at += decoded.size;
  }
  // No value means the text was already valid and the caller can keep using it without a copy.
  if (valid) return std::nullopt;
  std::string out(text.substr(0, pos));
  while (pos < text.size()) {
    const DecodedRune decoded = DecodeRune(text, pos);
    if (decoded.rune == kRuneError && decoded.size == 1) {
      // Each bad byte gets its own replacement: E2 82 at the end of the text yields two.
      AppendRune(out, kRuneError);
    } else {
      out.append(text, pos, decoded.size);
    }
    pos += decoded.size;
  }
  return out;
}

}  // namespace util
