/*
 * Percent-encodes text byte by byte for a path segment or a query value, with ASCII character
 * tests that do not depend on the locale.
 */
#include "forgejo/url.h"

#include "util/hex.h"

namespace forgejo {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string PathSegmentEscape(std::string_view text) {
  // Decided over the whole text before the loop: ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool only_dots = text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool plain = IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.';
    if (plain && !(only_dots && c == '.')) {
      out += c;
    } else {
      out += '%';
      // The cast keeps a byte of 0x80 or more from turning negative where char is signed.
      util::AppendHex(out, static_cast<unsigned char>(c), 2, /*upper=*/true);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      util::AppendHex(out, static_cast<unsigned char>(c), 2, /*upper=*/true);
    }
  }
  return out;
}

}  // namespace forgejo
