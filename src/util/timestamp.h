// Points in time that remember the zone offset they were taken or read in,
// so that a time read from a file is written back exactly as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Timestamp {
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  // The zone's offset from UTC in seconds, used only for writing.
  int32_t offset_seconds = 0;

  // 0001-01-01T00:00:00Z, the time of a record that never got one.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  // The current time in the local zone.
  static Timestamp Now();
};

// RFC 3339 with as many fractional digits as needed (none for a whole
// second), "Z" for a zero offset, else "+hh:mm" or "-hh:mm".
std::string FormatRFC3339(const Timestamp& time);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; std::nullopt
// when `text` is not such a time or names a day or hour that does not exist.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace util
