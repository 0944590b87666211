/*
 * Converts between a UTC instant with a zone offset and its RFC 3339 text, using integer calendar
 * arithmetic rather than the C library's date functions. Formatting adds the offset to the UTC
 * seconds and splits the result into days and time of day; parsing checks each field by position,
 * turns the date into days and subtracts the offset. Only reading the clock consults the system's
 * zone, to learn the offset in force at that moment.
 */
#include "util/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace util {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back; valid for
// every year a four-digit field can hold.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives -400 / 400
  // = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March span 153 days, and this formula spreads them correctly: April is month
  // 1 and starts at day (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. 1970-01-01 is day 719468 counted from 0000-03-01, so subtracting
  // that makes it day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // the 400 years: 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds down for negative values: -1 second over 86400 is day -1, leaving 86399 seconds, which is
// 23:59:59 on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, int64_t& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  Timestamp now;
  now.unix_seconds = FloorDiv(nanos, 1000000000);
  // Rounding the seconds down keeps this within 0 to 999999999 even before 1970.
  now.nanos = static_cast<int32_t>(nanos - now.unix_seconds * 1000000000);
  const std::time_t seconds = static_cast<std::time_t>(now.unix_seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  now.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  return now;
}

std::string FormatRFC3339(const Timestamp& time) {
  const int64_t local = time.unix_seconds + time.offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t of_day = local - days * 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(year), month, day,
                        static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                        static_cast<int>(of_day % 60));
  std::string out(text, static_cast<std::size_t>(n));
  if (time.nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", time.nanos);
    // A nonzero count leaves a digit for the trimming to stop at: 500000000 becomes ".500000000",
    // then ".5".
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (time.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on the magnitude: -19800 gives 330
    // minutes, written "-05:30".
    const int32_t minutes = (time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds) / 60;
    n = std::snprintf(text, sizeof text, "%c%02d:%02d", time.offset_seconds < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
    out.append(text, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<Timestamp> ParseRFC3339(std::string_view text) {
  int64_t year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, 19 for date and time plus "Z". Testing the length
  // early lets the fixed positions be indexed without further checks.
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested first because DaysInMonth relies on it. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    const std::size_t start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // The scale follows the digit's place: ".25" adds 200000000 and 50000000. After nine digits
      // it is zero.
      nanos += (text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t offset_hours, offset_minutes;
    if (!Digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = (offset_hours * 60 + offset_minutes) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  Timestamp time;
  // The fields are local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  time.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  time.nanos = static_cast<int32_t>(nanos);
  time.offset_seconds = static_cast<int32_t>(offset);
  return time;
}

}  // namespace util
