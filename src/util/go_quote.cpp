/*
 * Builds quoted literals for messages. Quote decodes its input rune by rune and QuoteChar takes
 * one byte as one code point; both leave the choice of escape to AppendEscapedRune. Bytes that do
 * not decode are written by Quote itself.
 */
#include "util/go_quote.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace util {
namespace {

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the quote in use is escaped: Quote leaves an apostrophe alone, and QuoteChar a double
  // quote.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    // A genuine U+FFFD in the text has the same rune value but takes three bytes, so the size
    // tells it from an invalid byte.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    pos += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteChar(char c) {
  std::string out = "'";
  // A byte above 0x7F is shown as the code point of the same value.
  AppendEscapedRune(out, static_cast<unsigned char>(c), '\'');
  out += '\'';
  return out;
}

}  // namespace util
