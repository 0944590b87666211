// A relay event as POSTed to the dispatcher's /wakeup: the JSON reader of
// the event record and the whole handler, run in-process on a dispatcher
// without slots, so nothing goes over the network.
#include <fcntl.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/event_json.h"
#include "fuzz_check.h"

namespace {

class NoCommenter : public dispatcher::ForgejoCommenter {
 public:
  util::Error PostComment(const std::string&, int64_t, const std::string&) override {
    return util::Error();
  }
};

template <typename T>
bool ReadsBackEqual(const std::string& text, const T& want) {
  T got;
  return !util::DecodeJson(text, got) && got == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static util::Logger* logger = new util::Logger(open("/dev/null", O_WRONLY));
  static NoCommenter commenter;
  const std::string body(fuzz::Text(data, size));

  const util::Result<dispatcher::wakeupEvent> event = dispatcher::decodeWakeupEvent(body);
  if (event.ok()) {
    // What the dispatcher writes of an event (queue, state file) reads back
    // as the same event.
    FUZZ_CHECK(ReadsBackEqual(dispatcher::encodeWakeupEvent(event.value()), event.value()));
    const dispatcher::queuedWork work{.Evt = event.value(), .Intent = event.value().Comment};
    FUZZ_CHECK(ReadsBackEqual(dispatcher::encodeQueuedWork(work), work));
  }

  dispatcher::Dispatcher dispatcher(dispatcher::DispatcherConfig{.repo = "ambrel/orvane"},
                                    commenter, *logger);
  const net::ServerResponse reply =
      dispatcher.HandleWakeup(net::ServerRequest{.method = "POST", .path = "/wakeup", .body = body});
  if (size <= dispatcher::kMaxEventBytes) {
    FUZZ_CHECK(reply.status == (event.ok() ? 200 : 400));
  }
  if (reply.status == 400) FUZZ_CHECK(reply.body == "invalid JSON\n");
  // A queued request survives the trip through its JSON form.
  for (const dispatcher::queuedWork& queued : dispatcher.SnapshotQueue()) {
    FUZZ_CHECK(ReadsBackEqual(dispatcher::encodeQueuedWork(queued), queued));
  }
  return 0;
}
