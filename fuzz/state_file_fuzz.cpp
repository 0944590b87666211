// The dispatcher's state file, read at start-up: whatever a crash, a disk
// fault or a person editing it left there.
#include "dispatcher/state_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const util::Result<dispatcher::dispatcherState> state =
      dispatcher::decodeState(fuzz::Text(data, size));
  if (!state.ok()) {
    FUZZ_CHECK(!state.error().message().empty());
    return 0;
  }
  // A state that was read is saved so that the next start reads it again,
  // and saving that changes nothing more.
  const std::string saved = dispatcher::encodeState(state.value());
  const util::Result<dispatcher::dispatcherState> reread = dispatcher::decodeState(saved);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(reread.value().Queue == state.value().Queue);
  FUZZ_CHECK(reread.value().Slots.size() == state.value().Slots.size());
  FUZZ_CHECK(dispatcher::encodeState(reread.value()) == saved);
  return 0;
}
