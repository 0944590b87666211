/*
 * Measures, pads and cuts table cells, stepping by DecodeRune so that cuts fall between
 * characters. PadRight and ShortenToWidth count characters, Shorten counts bytes.
 */
#include "util/text_columns.h"

#include "util/utf8.h"

namespace util {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

void WriteText(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    pos += util::DecodeRune(text, pos).size;
  }
  return characters;
}

std::string PadRight(std::string_view text, std::size_t width) {
  const std::size_t characters = CharacterCount(text);
  std::string padded(text);
  if (characters < width) padded.append(width - characters, ' ');
  return padded;
}

std::string Shorten(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Cutting through a character would print a broken byte sequence, so the
  // cut moves back to the start of that character.
  const std::size_t keep = max_bytes - 1;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t next = pos + util::DecodeRune(text, pos).size;
    // With max_bytes 4, "abéd" (5 bytes) has keep 3; é would end at 4, so the result is "ab…".
    if (next > keep) break;
    end = pos = next;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

std::string ShortenToWidth(std::string_view text, std::size_t width) {
  if (CharacterCount(text) <= width) return std::string(text);
  std::size_t end = 0;
  // Comparing kept + 1 avoids computing width - 1, which would wrap at 0. Width 4 turns "abcdef"
  // into "abc…".
  for (std::size_t kept = 0; kept + 1 < width && end < text.size(); ++kept) {
    end += util::DecodeRune(text, end).size;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

}  // namespace util
