/*
 * Escapes text in two passes: NeedsEscaping looks for anything to change, and only then does
 * EscapeControls build a new string rune by rune. The two must apply the same tests, or text that
 * needs escaping would be returned as it is. CapQuotedBody only shortens; it escapes nothing.
 */
#include "util/control_escape.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace util {
namespace {

void AppendHexEscape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out += prefix;
  AppendHex(out, value, digits);
}

// Whether the rune must not reach a log line or terminal as it is.
bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

bool NeedsEscaping(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (IsControl(byte)) return true;
      ++pos;
      continue;
    }
    const DecodedRune d = DecodeRune(text, pos);
    // The size of 1 marks a broken byte; kRuneError properly encoded in the text is longer and is
    // kept.
    if ((d.rune == kRuneError && d.size == 1) || IsControl(d.rune)) return true;
    pos += d.size;
  }
  return false;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  if (!NeedsEscaping(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    if (d.rune == kRuneError && d.size == 1) {
      // The byte is read from the text, because the rune says only that decoding failed.
      AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
    } else if (!IsControl(d.rune)) {
      out.append(text.substr(pos, d.size));
    } else {
      switch (d.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (d.rune < 0x80) {
            AppendHexEscape(out, "\\x", d.rune, 2);
          } else {
            // Four digits are enough, as IsControl accepts nothing above 0x9F.
            AppendHexEscape(out, "\\u", d.rune, 4);
          }
      }
    }
    pos += d.size;
  }
  return out;
}

std::string EscapeControlsInMessage(std::string_view message) {
  // For "a\nb\n\n" this is 3: the first line feed is escaped and the last two are kept.
  const std::size_t end = message.find_last_not_of('\n') + 1;  // 0 when all are line feeds
  return EscapeControls(message.substr(0, end)) + std::string(message.substr(end));
}

std::string CapQuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  // A character cut in two would leave a broken byte sequence behind.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t next = pos + DecodeRune(body, pos).size;
    // After 1023 ASCII bytes, a three-byte character would end at 1026, so the cut stays at 1023.
    if (next > kMaxQuotedBody) break;
    end = pos = next;
  }
  return std::string(body.substr(0, end)) + " \u2026 (" + std::to_string(body.size()) +
         " bytes in all)";
}

}  // namespace util
