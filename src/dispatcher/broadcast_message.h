// The message /broadcast fans out: the posted JSON object, given an "event"
// member if it lacks one, written again in one canonical form.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace dispatcher {

// Deeper nesting is refused rather than walked.
inline constexpr int kMaxBroadcastDepth = 10000;

// Reads `body` as one JSON object and writes it compactly with the members
// of every object sorted by key (the last of duplicate keys wins) and every
// number as a double in its shortest form (1.0 becomes 1, integers beyond
// 2^53 lose precision). Invalid UTF-8 reads as U+FFFD. Fails when `body` is
// not a JSON object (null included), holds a number beyond the double
// range, or nests deeper than kMaxBroadcastDepth.
util::Result<std::string> broadcastMessage(std::string_view body);

// A double as JSON writes it: shortest round-trip digits, plain notation
// from 1e-6 up to below 1e21, exponent form outside ("1e+21", "1e-7").
std::string formatJsonNumber(double value);

}  // namespace dispatcher
