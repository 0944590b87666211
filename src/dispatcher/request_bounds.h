// What one request and the whole queue may keep, so that the state file a
// save writes is always one the next start can read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dispatcher/records.h"

namespace dispatcher {

// An intent is one line of a comment; longer ones are cut here, and the
// acknowledgements that quote them stay well inside the 64 KiB of a
// comment that forges accept.
inline constexpr std::size_t kMaxIntentBytes = 16 * 1024;
// Added to the acknowledgement of a request whose intent was cut.
inline constexpr char kIntentCutNote[] =
    "\n\n(Your request was longer than 16 KiB; only its first 16 KiB were kept.)";

// `intent` cut to at most kMaxIntentBytes at a character boundary;
// `*cut` tells whether anything was dropped.
std::string BoundIntent(std::string_view intent, bool* cut);

// What a queue entry can cost in the state file at most: each byte of its
// strings may be written as a six-byte escape (`<` as \u003c), plus its
// members' names, indentation and number.
std::size_t WorstCaseTextBytes(const queuedWork& work);
inline constexpr std::size_t kEntryFrameBytes = 512;

// The queue, entries out with a drain included, is refused more once their
// worst-case text would pass this; a full queue answers as at 1,000 entries.
inline constexpr std::size_t kMaxQueuedTextBytes = std::size_t{48} << 20;

}  // namespace dispatcher
