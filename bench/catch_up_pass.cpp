// One catch-up pass of `dispatcher run --catch-up`, for bench/catch-up.sh:
// the dispatcher's own pass code (listing every page, deciding on every
// comment, recording it, saving the state file) against a Forgejo stand-in,
// in a process of its own, so that it can be timed beside curl fetching the
// same pages.
//
// The record starts as after a restart whose watermark lies before every
// comment, so each run reads and decides on all of them. The dispatcher's
// one slot is never called: the comments are plain talk, and the /claude
// ones among them are its own user's.
//
// Usage: catch_up_pass --forgejo URL --state FILE [--expect N]
//   --expect T  fails unless the pass moved the watermark to T, the time
//               of the last comment of the last page
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dispatcher/catch_up.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/api_get.h"
#include "net/http_client.h"
#include "util/logger.h"
#include "util/process_end.h"

namespace {

// Never called: no comment of the pass asks for an answer.
class NoComments : public dispatcher::ForgejoCommenter {
 public:
  util::Error PostComment(const std::string&, int64_t, const std::string&) override {
    return util::Error("unexpected comment");
  }
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "catch_up_pass: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string forgejo;
  std::string state;
  std::string expect;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--forgejo") {
      forgejo = argv[i + 1];
    } else if (flag == "--state") {
      state = argv[i + 1];
    } else if (flag == "--expect") {
      expect = argv[i + 1];
    } else {
      Fail("unknown flag " + std::string(flag));
    }
  }
  if (forgejo.empty() || state.empty()) Fail("--forgejo and --state are required");

  // A pass over plain talk logs nothing; a failure says why.
  util::Logger logger(2);
  NoComments commenter;
  dispatcher::CatchUpRecord record;
  const util::Timestamp watermark{.unix_seconds = 1700000000};
  record.Restore({.Watermark = watermark, .FirstStart = watermark});
  dispatcher::Dispatcher dispatcher(
      {.repo = "ambrel/orvane",
       .selfURL = "http://127.0.0.1:9",
       .stateFile = state,
       .slots = {{.Name = "orvane-slot-1", .URL = "http://127.0.0.1:9"}},
       .ownUser = "orvane-bot",
       .catchUp = &record},
      commenter, logger);
  net::HttpClient client({.timeout = std::chrono::seconds(10)});
  dispatcher::CatchUp pass({.repo = "ambrel/orvane"}, dispatcher, record,
                           {.base_url = forgejo, .token = "bench-token", .client = &client},
                           logger);
  pass.Pass();
  const std::string reached = util::FormatRFC3339(record.Saved().Watermark);
  if (!expect.empty() && reached != expect) Fail("the watermark is " + reached + ", not " + expect);
  return 0;
}
