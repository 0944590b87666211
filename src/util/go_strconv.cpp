/*
 * Turns flag text into integers and bools, reporting failures through NumberError with the whole
 * input quoted. ParseInt strips the sign, settles the base, accumulates an unsigned magnitude and
 * applies the signed limits last. Underscores are skipped while accumulating, and their placement
 * is checked afterwards by UnderscoresOk on the original text.
 */
#include "util/go_strconv.h"

#include <string>

#include "util/go_quote.h"

namespace util {
namespace {

Error NumberError(std::string_view function, std::string_view text,
                  std::string_view reason) {
  return Error("strconv." + std::string(function) + ": parsing " +
               Quote(text) + ": " + std::string(reason));
}

// Returns 99 for a character that is no digit, which is above any base up to 36, so the caller's
// single digit >= base test rejects it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only stand between digits, or right after a base prefix.
bool UnderscoresOk(std::string_view s) {
  char previous = '^';  // '^' start, '0' digit or prefix, '_' underscore
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII capital to its small letter, so "0X" counts as "0x".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      previous = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = (c >= '0' && c <= '9') ||
                       (hex && DigitValue(c) < 16);
    if (digit) {
      previous = '0';
      continue;
    }
    // Rejects "_1" and "1__2" here; a trailing underscore is caught by the final return.
    if (c != '_' || previous != '0') return false;
    previous = '_';
  }
  return previous != '_';
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text, int base) {
  constexpr std::string_view kFunction = "ParseInt";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError(kFunction, text, "invalid syntax");

  bool underscores_allowed = false;
  if (base == 0) {
    base = 10;
    underscores_allowed = true;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" falls to the octal branch,
      // where "x" is no digit and fails.
      const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
      if (p == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (p == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        // For "0" alone this leaves nothing to loop over, and value stays 0.
        base = 8, s.remove_prefix(1);
      }
    }
  }

  // Accumulate as unsigned 64-bit, giving up at the first overflow, then
  // check the signed range.
  constexpr uint64_t kMax = ~uint64_t{0};
  const auto ubase = static_cast<uint64_t>(base);
  uint64_t value = 0;
  bool saw_underscore = false;
  for (const char c : s) {
    if (c == '_' && underscores_allowed) {
      saw_underscore = true;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit >= base) return NumberError(kFunction, text, "invalid syntax");
    const auto udigit = static_cast<uint64_t>(digit);
    // Tests value * ubase + udigit > kMax without computing the product, which could wrap. This
    // returns at once, so a bad character later in the text goes unreported.
    if (value > (kMax - udigit) / ubase) {
      return NumberError(kFunction, text, "value out of range");
    }
    value = value * ubase + udigit;
  }
  // Takes text rather than s because the prefix matters: "0x_1" is valid, but the "_1" left after
  // stripping would not be.
  if (saw_underscore && !UnderscoresOk(text)) {
    return NumberError(kFunction, text, "invalid syntax");
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further: "-9223372036854775808" parses, the same digits without
  // the sign are out of range.
  if (value > (negative ? kMinMagnitude : kMinMagnitude - 1)) {
    return NumberError(kFunction, text, "value out of range");
  }
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return NumberError("ParseBool", text, "invalid syntax");
}

}  // namespace util
