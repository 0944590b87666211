// The listener's event filter: the event name of a notification body as
// posted by anyone on the LAN, and the --events list.
#include "agent/event_filter.h"
#include "fuzz_check.h"
#include "util/json_compact.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const std::string name = agent::notificationEventName(text);
  // Only a JSON object has an event name. The check uses the compactor's
  // grammar, which shares no code with the reader under test.
  if (!name.empty()) {
    const std::optional<std::string> compact = util::CompactJson(text);
    FUZZ_CHECK(compact && compact->starts_with('{'));
  }

  const std::set<std::string> filter = agent::parseEventFilter(text);
  for (const std::string& piece : filter) {
    FUZZ_CHECK(!piece.empty() && piece.find(',') == std::string::npos);
    FUZZ_CHECK(util::TrimSpace(piece) == piece);
  }
  // The line the listener prints reads back as the same filter.
  FUZZ_CHECK(agent::parseEventFilter(agent::joinEventFilter(filter)) == filter);
  return 0;
}
