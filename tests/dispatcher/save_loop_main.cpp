// A dispatcher that does nothing but change its state and save it, as fast
// as it can, until it is killed: the subject of the crash-safety test.
// Every request is queued (the slots do not answer), so state number k
// holds the requests for issues 1..k in order.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/forgejo_commenter.h"

namespace {

class SilentCommenter : public dispatcher::ForgejoCommenter {
 public:
  util::Error PostComment(const std::string&, int64_t, const std::string&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STATE-FILE REFUSED-PORT\n", argv[0]);
    return 2;
  }
  const std::string refused = std::string("http://127.0.0.1:") + argv[2];
  SilentCommenter commenter;
  util::Logger logger(open("/dev/null", O_WRONLY | O_CLOEXEC));
  dispatcher::Dispatcher d(
      {.repo = "ambrel/orvane",
       .selfURL = "http://127.0.0.1:1",
       .stateFile = argv[1],
       .slots = {{.Name = "slot-1", .URL = refused}, {.Name = "slot-2", .URL = refused}}},
      commenter, logger);
  for (int64_t issue = 1;; ++issue) {
    d.dispatchIssue({.Event = "issue_comment",
                     .Repo = "ambrel/orvane",
                     .Issue = issue,
                     .Title = "Request " + std::to_string(issue),
                     .User = "someone",
                     .Comment = "/claude number " + std::to_string(issue)},
                    "number " + std::to_string(issue));
    d.releaseSlot("slot-1");
  }
}
