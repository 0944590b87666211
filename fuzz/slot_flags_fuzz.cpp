// `dispatcher run --slot name=URL` values; the input is split at NUL bytes
// into one value per flag.
#include <string>
#include <vector>

#include "dispatcher/slot_flags.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> values;
  std::string_view rest = fuzz::Text(data, size);
  for (;;) {
    const size_t nul = rest.find('\0');
    values.emplace_back(rest.substr(0, nul));
    // The last piece is stored before this test, so empty input still gives one empty value, and
    // "a=b" plus a closing NUL gives "a=b" and "".
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const util::Result<std::vector<dispatcher::SlotConfig>> slots = dispatcher::parseSlotFlags(values);
  if (!slots.ok()) {
    FUZZ_CHECK(slots.error().message().starts_with("invalid --slot "));
    return 0;
  }
  FUZZ_CHECK(slots.value().size() == values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const dispatcher::SlotConfig& slot = slots.value()[i];
    FUZZ_CHECK(!slot.Name.empty() && !slot.URL.empty());
    // Together with the rejoin below, this pins the split to the first '=': "a=b=c" must give name
    // "a" and URL "b=c", untrimmed and in flag order.
    FUZZ_CHECK(slot.Name.find('=') == std::string::npos);
    FUZZ_CHECK(slot.Name + "=" + slot.URL == values[i]);
  }
  return 0;
}
