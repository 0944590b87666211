/*
 * Converts between duration text and a 64-bit count of nanoseconds. Parsing strips one sign, then
 * takes number-and-unit terms off the front of the text and sums their magnitudes in unsigned
 * arithmetic; formatting also works on the magnitude and adds the sign last. Parse errors quote
 * the text as it was passed in, sign included.
 */
#include "util/go_duration.h"

#include <cstdint>
#include <limits>

namespace util {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek small mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error Invalid(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "1.500" -> "1.5", "2.000" -> "2": the digits of `fraction` (of `width`
// digits) after `whole`, trailing zeros dropped.
std::string WithFraction(uint64_t whole, uint64_t fraction, int width) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  std::string digits = std::to_string(fraction);
  // Restores the leading zeros that to_string drops: 1'050 ns arrives as whole 1, fraction 50,
  // width 3, which gives "050" and then "1.05". The fraction must be below 10^width, or the
  // subtraction wraps.
  digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" pass here too.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Invalid(original);
  constexpr uint64_t kMax = uint64_t{1} << 63;  // the magnitude of the most negative value
  uint64_t total = 0;
  while (!text.empty()) {
    if (!IsDigit(text[0]) && text[0] != '.') return Invalid(original);
    // Whole part.
    uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      const auto digit = static_cast<uint64_t>(text[i] - '0');
      // Rearranged from whole * 10 + digit > kMax so that the test itself cannot wrap. Once it
      // trips, the loop still runs over the remaining digits but leaves whole alone.
      if (overflow || whole > (kMax - digit) / 10) {
        overflow = true;
        continue;
      }
      whole = whole * 10 + digit;
    }
    const bool had_whole = i > 0;
    if (overflow) return Invalid(original);
    // Fraction, kept to as many digits as fit.
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const std::size_t start = i;
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Digits past this limit are skipped without raising scale, so fraction / scale keeps its
        // magnitude and loses only precision.
        if (fraction <= (kMax - 9) / 10) {
          fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
      had_fraction = i > start;
    }
    // "1.h" and ".5h" are accepted, ".h" is not.
    if (!had_whole && !had_fraction) return Invalid(original);
    // Unit.
    const std::size_t unit_start = i;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    // The unit runs up to the next digit or dot, so "1h30m" splits into "1h" and "30m", while "1h
    // 30m" fails on the unknown unit "h ".
    const std::string_view unit_name = text.substr(unit_start, i - unit_start);
    if (unit_name.empty()) {
      return Error("time: missing unit in duration \"" + std::string(original) + "\"");
    }
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Error("time: unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                   std::string(original) + "\"");
    }
    // Dividing the limit avoids a wrapped product: at most 2562047 whole hours pass.
    if (whole > kMax / unit->nanoseconds) return Invalid(original);
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the whole
      // hour. The cast drops what is left below a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kMax) return Invalid(original);
    }
    total += value;
    if (total > kMax) return Invalid(original);
    text.remove_prefix(i);
  }
  // kMax is 2^63, one more than int64_t holds, so only a negative duration may reach it.
  if (!negative && total > kMax - 1) return Invalid(original);
  const int64_t signed_total =
      negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Negating after the cast to unsigned is defined even for the most negative count, whose
  // magnitude has no int64_t form.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = WithFraction(u / 1'000, u % 1'000, 3) + "\xc2\xb5s";
    } else {
      out = WithFraction(u / 1'000'000, u % 1'000'000, 6) + "ms";
    }
  } else {
    const uint64_t seconds = u / 1'000'000'000;
    // Built from the right: 5'400 s gives "0s", then "30m0s", then "1h30m0s". Minutes appear
    // whenever hours do, even as "0m".
    out = WithFraction(seconds % 60, u % 1'000'000'000, 9) + "s";
    const uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes / 60 > 0) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace util
