#include "dispatcher/request_bounds.h"

namespace dispatcher {

std::string BoundIntent(std::string_view intent, bool* cut) {
  *cut = intent.size() > kMaxIntentBytes;
  if (!*cut) return std::string(intent);
  std::size_t end = kMaxIntentBytes;
  // Not inside a UTF-8 sequence: back off over at most three continuation
  // bytes to the start of the character they belong to.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(intent[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  return std::string(intent.substr(0, end));
}

std::size_t WorstCaseTextBytes(const queuedWork& work) {
  const wakeupEvent& evt = work.Evt;
  const std::size_t strings = evt.Event.size() + evt.Repo.size() + evt.Title.size() +
                              evt.User.size() + evt.Comment.size() + evt.Branch.size() +
                              evt.Status.size() + work.Intent.size();
  return 6 * strings + kEntryFrameBytes;
}

}  // namespace dispatcher
